// Name tables: operations, sub-operations, results and categories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nimbrel {

using NameLut = std::unordered_map<uint32_t, std::string>;

// Packs two codes into one map key: high moves to the top 16 bits and low fills the bottom 16. For
// event class 3 and operation 20 the key is (3 << 16) | 20 = 196628. Keys stay distinct only while
// both high and low are below 65536, since higher bits of low land on high's bits and bits of high
// shifted past bit 31 are dropped.
inline uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

// Operation codes that decoders test by name. A code is the index of its
// name in the operation names of its class (kProcessOps, kRegistryOps,
// kFileSystemOps); the checks after those tables hold the two together.
enum FsOperation : uint16_t {
    // Each enumerator is the index of its name in kFileSystemOps, so FS_CREATE_FILE = 20 reads
    // kFileSystemOps[20], "CreateFile". The same values are the high half of the keys in the
    // sub-operation map, so renumbering one changes which sub-operation names it finds. Only the
    // codes that decoders test have enumerators; gaps such as 21 (CreatePipe) are still named by
    // the table.
    FS_MDL_WRITE_COMPLETE = 2,
    FS_WRITE_FILE2 = 3,
    FS_MDL_READ_COMPLETE = 4,
    FS_READ_FILE2 = 5,
    FS_QUERY_OPEN = 6,
    FS_CHECK_IF_POSSIBLE = 7,
    FS_ACQUIRE_FOR_MOD_WRITE = 17,
    FS_CREATE_FILE_MAPPING = 19,
    FS_CREATE_FILE = 20,
    FS_READ_FILE = 23,
    FS_WRITE_FILE = 24,
    FS_QUERY_INFORMATION_FILE = 25,
    FS_SET_INFORMATION_FILE = 26,
    FS_QUERY_VOLUME_INFORMATION = 30,
    FS_SET_VOLUME_INFORMATION = 31,
    FS_DIRECTORY_CONTROL = 32,
    FS_FILE_SYSTEM_CONTROL = 33,
    FS_DEVICE_IO_CONTROL = 34,
    FS_LOCK_UNLOCK_FILE = 37,
    FS_QUERY_SECURITY_FILE = 40,
    FS_SET_SECURITY_FILE = 41,
    FS_PLUG_AND_PLAY = 47,
};
// Indices into kProcessOps; codes 6 ("Thread Profile") and 9 ("System Statistics") are named by
// the table but have no enumerator.
enum ProcessOperation : uint16_t {
    OP_PROCESS_DEFINED = 0,
    OP_PROCESS_CREATE = 1,
    OP_PROCESS_EXIT = 2,
    OP_THREAD_CREATE = 3,
    OP_THREAD_EXIT = 4,
    OP_LOAD_IMAGE = 5,
    OP_PROCESS_START = 7,
    OP_PROCESS_STATISTICS = 8,
};
// Indices into kRegistryOps, the names registered under event class 2; codes such as 2
// (RegCloseKey) and 9 (RegDeleteKey) have names but no enumerator.
enum RegOperation : uint16_t {
    REG_OPEN_KEY = 0,
    REG_CREATE_KEY = 1,
    REG_QUERY_KEY = 3,
    REG_SET_VALUE = 4,
    REG_QUERY_VALUE = 5,
    REG_ENUM_VALUE = 6,
    REG_ENUM_KEY = 7,
    REG_SET_INFO_KEY = 8,
    REG_LOAD_KEY = 12,
    REG_RENAME_KEY = 14,
};

// True for the file-system operations whose first payload byte is a
// sub-operation: the operations the sub-operation table names entries of.
inline bool fs_has_sub_op(uint16_t op) {
    // Lists the same seven operations that build_sub_operation_lut registers tables for, so adding
    // a sub-operation table means adding its operation both here and there.
    switch (op) {
        case FS_QUERY_INFORMATION_FILE:
        case FS_SET_INFORMATION_FILE:
        case FS_QUERY_VOLUME_INFORMATION:
        case FS_SET_VOLUME_INFORMATION:
        case FS_DIRECTORY_CONTROL:
        case FS_LOCK_UNLOCK_FILE:
        case FS_PLUG_AND_PLAY: return true;
        default: return false;
    }
}

namespace pml_names {

// A sub-operation code and its name, meaningful only within the one file-system operation whose
// table holds the row.
struct SubOpName {
    uint32_t sub_op;
    const char* name;
};
// A 32-bit result code as it appears in an event, and the text shown for it.
struct ResultName {
    uint32_t code;
    const char* name;
};
// Names the category of one (event class, operation) pair; the pair becomes a map key through
// lut_key.
struct CategoryRow {
    uint32_t event_class;
    uint32_t operation;
    const char* name;
};

// Operation names by code, one array per event class.
inline constexpr const char* kProcessOps[] = {
    "Process Defined", "Process Create", "Process Exit",  "Thread Create",      "Thread Exit",
    "Load Image",      "Thread Profile", "Process Start", "Process Statistics", "System Statistics",
};
// Registry operation names; each index is the operation code registered under event class 2.
inline constexpr const char* kRegistryOps[] = {
    "RegOpenKey",        "RegCreateKey",        "RegCloseKey",    "RegQueryKey",
    "RegSetValue",       "RegQueryValue",       "RegEnumValue",   "RegEnumKey",
    "RegSetInfoKey",     "RegDeleteKey",        "RegDeleteValue", "RegFlushKey",
    "RegLoadKey",        "RegUnloadKey",        "RegRenameKey",   "RegQueryMultipleValueKey",
    "RegSetKeySecurity", "RegQueryKeySecurity", "Unknown1",       "RegRestorekey",
    "Unknown3",
};
// File-system operation names, 48 entries for codes 0 to 47, registered under event class 3. Order
// carries meaning: inserting or removing an entry shifts every later code, and the checks below
// catch that only for the enumerated codes.
inline constexpr const char* kFileSystemOps[] = {
    "VolumeDismount",
    "VolumeMount",
    "FASTIO_MDL_WRITE_COMPLETE",
    "WriteFile2",
    "FASTIO_MDL_READ_COMPLETE",
    "ReadFile2",
    "QueryOpen",
    "FASTIO_CHECK_IF_POSSIBLE",
    "IRP_MJ_12",
    "IRP_MJ_11",
    "IRP_MJ_10",
    "IRP_MJ_9",
    "IRP_MJ_8",
    "FASTIO_NOTIFY_STREAM_FO_CREATION",
    "FASTIO_RELEASE_FOR_CC_FLUSH",
    "FASTIO_ACQUIRE_FOR_CC_FLUSH",
    "FASTIO_RELEASE_FOR_MOD_WRITE",
    "FASTIO_ACQUIRE_FOR_MOD_WRITE",
    "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",
    "CreateFileMapping",
    "CreateFile",
    "CreatePipe",
    "IRP_MJ_CLOSE",
    "ReadFile",
    "WriteFile",
    "QueryInformationFile",
    "SetInformationFile",
    "QueryEAFile",
    "SetEAFile",
    "FlushBuffersFile",
    "QueryVolumeInformation",
    "SetVolumeInformation",
    "DirectoryControl",
    "FileSystemControl",
    "DeviceIoControl",
    "InternalDeviceIoControl",
    "Shutdown",
    "LockUnlockFile",
    "CloseFile",
    "CreateMailSlot",
    "QuerySecurityFile",
    "SetSecurityFile",
    "Power",
    "SystemControl",
    "DeviceChange",
    "QueryFileQuota",
    "SetFileQuota",
    "PlugAndPlay",
};
// Each check compares, at compile time, the name at an enumerator's index with the expected text,
// so a table edit that moves a tested code stops the build instead of mislabelling events.
static_assert(std::string_view(kFileSystemOps[FS_MDL_WRITE_COMPLETE]) == "FASTIO_MDL_WRITE_COMPLETE");
static_assert(std::string_view(kFileSystemOps[FS_WRITE_FILE2]) == "WriteFile2");
static_assert(std::string_view(kFileSystemOps[FS_MDL_READ_COMPLETE]) == "FASTIO_MDL_READ_COMPLETE");
static_assert(std::string_view(kFileSystemOps[FS_READ_FILE2]) == "ReadFile2");
static_assert(std::string_view(kFileSystemOps[FS_QUERY_OPEN]) == "QueryOpen");
static_assert(std::string_view(kFileSystemOps[FS_CHECK_IF_POSSIBLE]) == "FASTIO_CHECK_IF_POSSIBLE");
static_assert(std::string_view(kFileSystemOps[FS_ACQUIRE_FOR_MOD_WRITE]) == "FASTIO_ACQUIRE_FOR_MOD_WRITE");
static_assert(std::string_view(kFileSystemOps[FS_CREATE_FILE_MAPPING]) == "CreateFileMapping");
static_assert(std::string_view(kFileSystemOps[FS_CREATE_FILE]) == "CreateFile");
static_assert(std::string_view(kFileSystemOps[FS_READ_FILE]) == "ReadFile");
static_assert(std::string_view(kFileSystemOps[FS_WRITE_FILE]) == "WriteFile");
static_assert(std::string_view(kFileSystemOps[FS_QUERY_INFORMATION_FILE]) == "QueryInformationFile");
static_assert(std::string_view(kFileSystemOps[FS_SET_INFORMATION_FILE]) == "SetInformationFile");
static_assert(std::string_view(kFileSystemOps[FS_QUERY_VOLUME_INFORMATION]) == "QueryVolumeInformation");
static_assert(std::string_view(kFileSystemOps[FS_SET_VOLUME_INFORMATION]) == "SetVolumeInformation");
static_assert(std::string_view(kFileSystemOps[FS_DIRECTORY_CONTROL]) == "DirectoryControl");
static_assert(std::string_view(kFileSystemOps[FS_FILE_SYSTEM_CONTROL]) == "FileSystemControl");
static_assert(std::string_view(kFileSystemOps[FS_DEVICE_IO_CONTROL]) == "DeviceIoControl");
static_assert(std::string_view(kFileSystemOps[FS_LOCK_UNLOCK_FILE]) == "LockUnlockFile");
static_assert(std::string_view(kFileSystemOps[FS_QUERY_SECURITY_FILE]) == "QuerySecurityFile");
static_assert(std::string_view(kFileSystemOps[FS_SET_SECURITY_FILE]) == "SetSecurityFile");
static_assert(std::string_view(kFileSystemOps[FS_PLUG_AND_PLAY]) == "PlugAndPlay");
// The same checks for the process enumerators against kProcessOps.
static_assert(std::string_view(kProcessOps[OP_PROCESS_DEFINED]) == "Process Defined");
static_assert(std::string_view(kProcessOps[OP_PROCESS_CREATE]) == "Process Create");
static_assert(std::string_view(kProcessOps[OP_PROCESS_EXIT]) == "Process Exit");
static_assert(std::string_view(kProcessOps[OP_THREAD_CREATE]) == "Thread Create");
static_assert(std::string_view(kProcessOps[OP_THREAD_EXIT]) == "Thread Exit");
static_assert(std::string_view(kProcessOps[OP_LOAD_IMAGE]) == "Load Image");
static_assert(std::string_view(kProcessOps[OP_PROCESS_START]) == "Process Start");
static_assert(std::string_view(kProcessOps[OP_PROCESS_STATISTICS]) == "Process Statistics");
// And for the registry enumerators against kRegistryOps.
static_assert(std::string_view(kRegistryOps[REG_OPEN_KEY]) == "RegOpenKey");
static_assert(std::string_view(kRegistryOps[REG_CREATE_KEY]) == "RegCreateKey");
static_assert(std::string_view(kRegistryOps[REG_QUERY_KEY]) == "RegQueryKey");
static_assert(std::string_view(kRegistryOps[REG_SET_VALUE]) == "RegSetValue");
static_assert(std::string_view(kRegistryOps[REG_QUERY_VALUE]) == "RegQueryValue");
static_assert(std::string_view(kRegistryOps[REG_ENUM_VALUE]) == "RegEnumValue");
static_assert(std::string_view(kRegistryOps[REG_ENUM_KEY]) == "RegEnumKey");
static_assert(std::string_view(kRegistryOps[REG_SET_INFO_KEY]) == "RegSetInfoKey");
static_assert(std::string_view(kRegistryOps[REG_LOAD_KEY]) == "RegLoadKey");
static_assert(std::string_view(kRegistryOps[REG_RENAME_KEY]) == "RegRenameKey");

// Profiling operation names, registered under event class 4.
inline constexpr const char* kProfilingOps[] = {
    "Thread Profiling",
    "Process Profiling",
    "Debug Output Profiling",
};
// Network operation names, registered under event class 5, with code 0 as "Unknown" and 1 as
// "Other".
inline constexpr const char* kNetworkOps[] = {
    "Unknown", "Other", "Send", "Receive", "Accept", "Connect", "Disconnect", "Reconnect", "Retransmit", "TCPCopy",
};

// Sub-operation names of the file-system operations that have them.
inline constexpr SubOpName kQueryInformationFileSubOps[] = {
    {4, "QueryBasicInformationFile"},
    {5, "QueryStandardInformationFile"},
    {6, "QueryFileInternalInformationFile"},
    {7, "QueryEaInformationFile"},
    {9, "QueryNameInformationFile"},
    {14, "QueryPositionInformationFile"},
    {18, "QueryAllInformationFile"},
    {20, "QueryEndOfFile"},
    {22, "QueryStreamInformationFile"},
    {28, "QueryCompressionInformationFile"},
    {29, "QueryId"},
    {31, "QueryMoveClusterInformationFile"},
    {34, "QueryNetworkOpenInformationFile"},
    {35, "QueryAttributeTagFile"},
    {37, "QueryIdBothDirectory"},
    {39, "QueryValidDataLength"},
    {40, "QueryShortNameInformationFile"},
    {43, "QueryIoPiorityHint"},
    {46, "QueryLinks"},
    {48, "QueryNormalizedNameInformationFile"},
    {49, "QueryNetworkPhysicalNameInformationFile"},
    {50, "QueryIdGlobalTxDirectoryInformation"},
    {51, "QueryIsRemoteDeviceInformation"},
    {52, "QueryAttributeCacheInformation"},
    {53, "QueryNumaNodeInformation"},
    {54, "QueryStandardLinkInformation"},
    {55, "QueryRemoteProtocolInformation"},
    {56, "QueryRenameInformationBypassAccessCheck"},
    {57, "QueryLinkInformationBypassAccessCheck"},
    {58, "QueryVolumeNameInformation"},
    {59, "QueryIdInformation"},
    {60, "QueryIdExtdDirectoryInformation"},
    {62, "QueryHardLinkFullIdInformation"},
    {63, "QueryIdExtdBothDirectoryInformation"},
    {67, "QueryDesiredStorageClassInformation"},
    {68, "QueryStatInformation"},
    {69, "QueryMemoryPartitionInformation"},
    {70, "QuerySatLxInformation"},
    {71, "QueryCaseSensitiveInformation"},
    {72, "QueryLinkInformationEx"},
    {73, "QueryLinkInfomraitonBypassAccessCheck"},
    {74, "QueryStorageReservedIdInformation"},
    {75, "QueryCaseSensitiveInformationForceAccessCheck"},
};
// Rows need be neither contiguous nor complete: a code missing from a table, such as 12 here, gets
// no entry in the sub-operation map. The key is lut_key(operation, sub_op), so SetInformationFile
// (26) with sub-operation 13 gives (26 << 16) | 13 = 1703949, which names
// SetDispositionInformationFile.
inline constexpr SubOpName kSetInformationFileSubOps[] = {
    {4, "SetBasicInformationFile"},
    {10, "SetRenameInformationFile"},
    {11, "SetLinkInformationFile"},
    {13, "SetDispositionInformationFile"},
    {14, "SetPositionInformationFile"},
    {19, "SetAllocationInformationFile"},
    {20, "SetEndOfFileInformationFile"},
    {22, "SetFileStreamInformation"},
    {23, "SetPipeInformation"},
    {39, "SetValidDataLengthInformationFile"},
    {40, "SetShortNameInformation"},
    {61, "SetReplaceCompletionInformation"},
    {64, "SetDispositionInformationEx"},
    {65, "SetRenameInformationEx"},
    {66, "SetRenameInformationExBypassAccessCheck"},
    {74, "SetStorageReservedIdInformation"},
};
// Volume query sub-operations, codes 1 to 8 with no gaps, stored under FS_QUERY_VOLUME_INFORMATION
// (30).
inline constexpr SubOpName kQueryVolumeInformationSubOps[] = {
    {1, "QueryInformationVolume"},         {2, "QueryLabelInformationVolume"},     {3, "QuerySizeInformationVolume"},
    {4, "QueryDeviceInformationVolume"},   {5, "QueryAttributeInformationVolume"}, {6, "QueryControlInformationVolume"},
    {7, "QueryFullSizeInformationVolume"}, {8, "QueryObjectIdInformationVolume"},
};
// Only codes 1, 2 and 8 are named for SetVolumeInformation; any other code finds no row.
inline constexpr SubOpName kSetVolumeInformationSubOps[] = {
    {1, "SetControlInformationVolume"},
    {2, "SetLabelInformationVolume"},
    {8, "SetObjectIdInformationVolume"},
};
// Sub-operations of DirectoryControl (32).
inline constexpr SubOpName kDirectoryControlSubOps[] = {
    {1, "QueryDirectory"},
    {2, "NotifyChangeDirectory"},
};
// Sub-operations of LockUnlockFile (37), codes 1 to 4.
inline constexpr SubOpName kLockUnlockFileSubOps[] = {
    {1, "LockFile"},
    {2, "UnlockFileSingle"},
    {3, "UnlockFileAll"},
    {4, "UnlockFileByKey"},
};
// Plug-and-play codes start at 0 and skip 14, so 14 has no name; the keys run from (47 << 16) | 0
// = 3080192 upward.
inline constexpr SubOpName kPlugAndPlaySubOps[] = {
    {0, "StartDevice"},
    {1, "QueryRemoveDevice"},
    {2, "RemoveDevice"},
    {3, "CancelRemoveDevice"},
    {4, "StopDevice"},
    {5, "QueryStopDevice"},
    {6, "CancelStopDevice"},
    {7, "QueryDeviceRelations"},
    {8, "QueryInterface"},
    {9, "QueryCapabilities"},
    {10, "QueryResources"},
    {11, "QueryResourceRequirements"},
    {12, "QueryDeviceText"},
    {13, "FilterResourceRequirements"},
    {15, "ReadConfig"},
    {16, "WriteConfig"},
    {17, "Eject"},
    {18, "SetLock"},
    {19, "QueryId2"},
    {20, "QueryPnpDeviceState"},
    {21, "QueryBusInformation"},
    {22, "DeviceUsageNotification"},
    {23, "SurpriseRemoval"},
    {24, "QueryLegacyBusInformation"},
};

// Result codes map straight to text, keyed by the full 32-bit code rather than through lut_key.
// The texts are not unique: "BAD NETWORK PATH" stands for both 0xC00000BE and 0xC00000C1, so a
// name alone cannot tell such a pair apart when going from name back to code.
inline constexpr ResultName kResultNames[] = {
    {0x00000000u, "SUCCESS"},
    {0x00000103u, ""},
    {0x00000104u, "REPARSE"},
    {0x00000105u, "MORE ENTRIES"},
    {0x00000108u, "OPLOCK BREAK IN PROGRESS"},
    {0x0000010Bu, "NOTIFY CLEANUP"},
    {0x0000010Cu, "NOTIFY ENUM DIR"},
    {0x0000012Au, "FILE LOCKED WITH ONLY READERS"},
    {0x0000012Bu, "FILE LOCKED WITH WRITERS"},
    {0x00000215u, "OPLOCK SWITCHED TO NEW HANDLE"},
    {0x00000216u, "OPLOCK HANDLE CLOSED"},
    {0x00000367u, "WAIT FOR OPLOCK"},
    {0x40000016u, "PREDEFINED HANDLE"},
    {0x80000002u, "DATATYPE MISALIGNMENT"},
    {0x80000005u, "BUFFER OVERFLOW"},
    {0x80000006u, "NO MORE FILES"},
    {0x80000015u, "INVALID EA FLAG"},
    {0x8000001Au, "NO MORE ENTRIES"},
    {0xC0000001u, "UNSUCCESSFUL"},
    {0xC0000002u, "NOT IMPLEMENTED"},
    {0xC0000003u, "INVALID INFO CLASS"},
    {0xC0000004u, "INFO LENGTH MISMATCH"},
    {0xC0000005u, "ACCESS VIOLATION"},
    {0xC0000006u, "IN PAGE ERROR"},
    {0xC0000008u, "INVALID HANDLE"},
    {0xC000000Du, "INVALID PARAMETER"},
    {0xC000000Eu, "NO SUCH DEVICE"},
    {0xC000000Fu, "NO SUCH FILE"},
    {0xC0000010u, "INVALID DEVICE REQUEST"},
    {0xC0000011u, "END OF FILE"},
    {0xC0000012u, "WRONG VOLUME"},
    {0xC0000013u, "NO MEDIA"},
    {0xC0000015u, "NONEXISTENT SECTOR"},
    {0xC0000017u, "NO MEMORY"},
    {0xC0000021u, "ALREADY COMMITED"},
    {0xC0000022u, "ACCESS DENIED"},
    {0xC0000023u, "BUFFER TOO SMALL"},
    {0xC0000024u, "OBJECT TYPE MISMATCH"},
    {0xC0000032u, "DISK CORRUPT"},
    {0xC0000033u, "NAME INVALID"},
    {0xC0000034u, "NAME NOT FOUND"},
    {0xC0000035u, "NAME COLLISION"},
    {0xC0000039u, "OBJECT PATH INVALID"},
    {0xC000003Au, "PATH NOT FOUND"},
    {0xC000003Bu, "PATH SYNTAX BAD"},
    {0xC000003Cu, "DATA OVERRUN"},
    {0xC000003Fu, "CRC ERROR"},
    {0xC0000043u, "SHARING VIOLATION"},
    {0xC0000044u, "QUOTA EXCEEDED"},
    {0xC000004Fu, "EAS NOT SUPPORTED"},
    {0xC0000050u, "EA TOO LARGE"},
    {0xC0000051u, "NONEXISTENT EA ENTRY"},
    {0xC0000052u, "NO EAS ON FILE"},
    {0xC0000053u, "EA CORRUPTED ERROR"},
    {0xC0000054u, "FILE LOCK CONFLICT"},
    {0xC0000055u, "NOT GRANTED"},
    {0xC0000056u, "DELETE PENDING"},
    {0xC0000061u, "PRIVILEGE NOT HELD"},
    {0xC000006Du, "LOGON FAILURE"},
    {0xC000007Eu, "RANGE NOT LOCKED"},
    {0xC000007Fu, "DISK FULL"},
    {0xC0000098u, "FILE INVALID"},
    {0xC000009Au, "INSUFFICIENT RESOURCES"},
    {0xC000009Cu, "DEVICE DATA ERROR"},
    {0xC000009Du, "DEVICE NOT CONNECTED"},
    {0xC00000A2u, "MEDIA WRITE PROTECTED"},
    {0xC00000A5u, "BAD IMPERSONATION"},
    {0xC00000ABu, "INSTANCE NOT AVAILABLE"},
    {0xC00000ACu, "PIPE NOT AVAILABLE"},
    {0xC00000ADu, "INVALID PIPE STATE"},
    {0xC00000AEu, "PIPE BUSY"},
    {0xC00000B0u, "PIPE DISCONNECTED"},
    {0xC00000B1u, "PIPE CLOSING"},
    {0xC00000B2u, "PIPE CONNECTED"},
    {0xC00000B3u, "PIPE LISTENING"},
    {0xC00000B4u, "INVALID READ MODE"},
    {0xC00000B5u, "IO TIMEOUT"},
    {0xC00000BAu, "IS DIRECTORY"},
    {0xC00000BBu, "NOT SUPPORTED"},
    {0xC00000BDu, "DUPLICATE NAME"},
    {0xC00000BEu, "BAD NETWORK PATH"},
    {0xC00000C1u, "BAD NETWORK PATH"},
    {0xC00000C3u, "INVALID NETWORK RESPONSE"},
    {0xC00000C4u, "NETWORK ERROR"},
    {0xC00000CCu, "BAD NETWORK NAME"},
    {0xC00000D4u, "BAD NETWORK NAME"},
    {0xC00000D8u, "CANT WAIT"},
    {0xC00000D9u, "PIPE EMPTY"},
    {0xC00000DBu, "CSC OBJECT PATH NOT FOUND"},
    {0xC00000E2u, "OPLOCK NOT GRANTED"},
    {0xC00000EFu, "INVALID PARAMETER 1"},
    {0xC00000F0u, "INVALID PARAMETER 2"},
    {0xC00000F1u, "INVALID PARAMETER 3"},
    {0xC00000F2u, "INVALID PARAMETER 4"},
    {0xC00000FBu, "REDIRECTOR NOT STARTED"},
    {0xC0000101u, "NOT EMPTY"},
    {0xC0000102u, "FILE CORRUPT"},
    {0xC0000103u, "NOT A DIRECTORY"},
    {0xC0000107u, "FILES OPEN"},
    {0xC000010Du, "CANNOT IMPERSONATE"},
    {0xC0000120u, "CANCELLED"},
    {0xC0000121u, "CANNOT DELETE"},
    {0xC0000123u, "FILE DELETED"},
    {0xC0000128u, "FILE CLOSED"},
    {0xC000012Au, "THREAD NOT IN PROCESS"},
    {0xC0000148u, "INVALID LEVEL"},
    {0xC000014Bu, "PIPE BROKEN"},
    {0xC000014Cu, "REGISTRY CORRUPT"},
    {0xC000014Du, "IO FAILED"},
    {0xC000017Cu, "KEY DELETED"},
    {0xC0000181u, "CHILD MUST BE VOLATILE"},
    {0xC0000184u, "INVALID DEVICE STATE"},
    {0xC0000185u, "IO DEVICE ERROR"},
    {0xC0000188u, "LOG FILE FULL"},
    {0xC000019Cu, "FS DRIVER REQUIRED"},
    {0xC0000205u, "INSUFFICIENT SERVER RESOURCES"},
    {0xC0000207u, "INVALID ADDRESS COMPONENT"},
    {0xC000020Cu, "DISCONNECTED"},
    {0xC0000225u, "NOT FOUND"},
    {0xC0000243u, "USER MAPPED FILE"},
    {0xC0000248u, "LOGIN WKSTA RESTRICTION"},
    {0xC0000257u, "PATH NOT COVERED"},
    {0xC000026Du, "DFS UNAVAILABLE"},
    {0xC0000273u, "NO MORE MATCHES"},
    {0xC0000275u, "NOT REPARSE POINT"},
    {0xC00002EAu, "CANNOT MAKE"},
    {0xC00002F0u, "OBJECTID NOT FOUND"},
    {0xC0000388u, "DOWNGRADE DETECTED"},
    {0xC0000425u, "HIVE UNLOADED"},
    {0xC0000427u, "FILE SYSTEM LIMITATION"},
    {0xC0000463u, "DEVICE FEATURE NOT SUPPORTED"},
    {0xC000046Du, "OBJECT NOT EXTERNALLY BACKED"},
    {0xC0000909u, "CANNOT BREAK OPLOCK"},
    {0xC000A2A1u, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
    {0xC000A2A2u, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
    {0xC000A2A3u, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC000A2A4u, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC0190001u, "TRANSACTIONAL CONFLICT"},
    {0xC0190002u, "INVALID TRANSACTION"},
    {0xC0190003u, "TRANSACTION_NOT_ACTIVE"},
    {0xC019003Eu, "EFS NOT ALLOWED IN TRANSACTION"},
    {0xC019003Fu, "TRANSACTIONAL OPEN NOT ALLOWED"},
    {0xC0190040u, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
    {0xC0190044u, "CANNOT EXECUTE FILE IN TRANSACTION"},
    {0xC0190049u, "SPARSE NOT ALLOWED IN TRANSACTION"},
    {0xC01C0004u, "FAST IO DISALLOWED"},
};

// Categories of registry (class 2) and file-system (class 3) operations. Class 2, operation 4 is
// RegSetValue and maps to "Write"; class 3, operation 23 is ReadFile and maps to "Read". A pair
// not listed, such as class 3 operation 20 (CreateFile), gets no category entry. Each pair appears
// once, so row order does not change the result.
inline constexpr CategoryRow kCategories[] = {
    {2, 0, "Read"},
    {2, 1, "Read"},
    {2, 3, "Read"},
    {2, 5, "Read"},
    {2, 6, "Read"},
    {2, 7, "Read"},
    {2, 15, "Read"},
    {2, 4, "Write"},
    {2, 9, "Write"},
    {2, 10, "Write"},
    {2, 14, "Write"},
    {2, 8, "Write Metadata"},
    {2, 16, "Write Metadata"},
    {2, 17, "Read Metadata"},
    {3, 23, "Read"},
    {3, 24, "Write"},
    {3, 25, "Read Metadata"},
    {3, 27, "Read Metadata"},
    {3, 40, "Read Metadata"},
    {3, 26, "Write Metadata"},
    {3, 28, "Write Metadata"},
    {3, 41, "Write Metadata"},
};

}  // namespace pml_names

// Registers every index of names, 0 through N-1, as an operation code of event_class, so the
// array's order decides the codes. Because operator[] overwrites, a key written twice keeps the
// last name. For example, kFileSystemOps[20] lands at lut_key(3, 20) = 196628 as "CreateFile".
template <size_t N>
inline void add_ops(NameLut& lut, uint32_t event_class, const char* const (&names)[N]) {
    for (size_t op = 0; op < N; ++op) lut[lut_key(event_class, static_cast<uint32_t>(op))] = names[op];
}

// Keys each row by the file-system operation code and the row's sub-operation, with no event class
// in the key. These keys therefore go in a map of their own, apart from the operation map.
template <size_t N>
inline void add_sub_ops(NameLut& lut, uint32_t operation, const pml_names::SubOpName (&rows)[N]) {
    for (const auto& r : rows) lut[lut_key(operation, r.sub_op)] = r.name;
}

// Builds the operation-name map for event classes 1 to 5, copying each name into a std::string; a
// lookup of class 3, operation 23 finds "ReadFile".
inline NameLut build_operation_lut() {
    using namespace pml_names;
    NameLut lut;
    add_ops(lut, 1, kProcessOps);
    add_ops(lut, 2, kRegistryOps);
    add_ops(lut, 3, kFileSystemOps);
    add_ops(lut, 4, kProfilingOps);
    add_ops(lut, 5, kNetworkOps);
    return lut;
}

// Builds the sub-operation map from the seven tables, one for each operation that fs_has_sub_op
// accepts.
inline NameLut build_sub_operation_lut() {
    using namespace pml_names;
    NameLut lut;
    add_sub_ops(lut, FS_QUERY_INFORMATION_FILE, kQueryInformationFileSubOps);
    add_sub_ops(lut, FS_SET_INFORMATION_FILE, kSetInformationFileSubOps);
    add_sub_ops(lut, FS_QUERY_VOLUME_INFORMATION, kQueryVolumeInformationSubOps);
    add_sub_ops(lut, FS_SET_VOLUME_INFORMATION, kSetVolumeInformationSubOps);
    add_sub_ops(lut, FS_DIRECTORY_CONTROL, kDirectoryControlSubOps);
    add_sub_ops(lut, FS_LOCK_UNLOCK_FILE, kLockUnlockFileSubOps);
    add_sub_ops(lut, FS_PLUG_AND_PLAY, kPlugAndPlaySubOps);
    return lut;
}

// Keys each result name by its raw code. emplace leaves an existing entry in place, so if a code
// were listed twice the first row would win, unlike the operator[] used by the other builders.
inline NameLut build_error_lut() {
    NameLut lut;
    for (const auto& r : pml_names::kResultNames) lut.emplace(r.code, r.name);
    return lut;
}

// Keys each category by lut_key(event class, operation), the same key form as the operation map,
// so one key finds both an operation's name and its category.
inline NameLut build_category_lut() {
    NameLut lut;
    for (const auto& r : pml_names::kCategories) lut[lut_key(r.event_class, r.operation)] = r.name;
    return lut;
}

}  // namespace nimbrel
