#include "pml_format.h"

#include <cstdio>
#include <ctime>

namespace pml_fmt {

std::string format_timestamp(uint64_t ticks, int tz_offset_seconds) {
    if (ticks <= FILETIME_UNIX_EPOCH) return std::to_string(ticks);
    const uint64_t since = ticks - FILETIME_UNIX_EPOCH;
    const int64_t seconds = static_cast<int64_t>(since / 10000000ULL) + static_cast<int64_t>(tz_offset_seconds);
    const long long fraction = static_cast<long long>(ticks % 10000000ULL);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return buf;
}

std::string format_event_class(uint32_t event_class) {
    switch (event_class) {
        case 0: return "Unknown";
        case 1: return "Process";
        case 2: return "Registry";
        case 3: return "File System";
        case 4: return "Profiling";
        case 5: return "Network";
        default: return std::to_string(event_class);
    }
}

std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                             const std::string* protocol, const NameLut& op_lut, const NameLut& sub_op_lut) {
    const std::string* name = nullptr;
    bool unknown_sub = false;
    if (sub_operation >= 0) {
        auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end() && !it->second.empty())
            name = &it->second;
        else if (sub_operation != 0 && op_has_sub_ops)
            unknown_sub = true;
    }
    std::string out;
    if (protocol && !protocol->empty()) {
        out.reserve(protocol->size() + 24);
        out += *protocol;
        out += ' ';
    }
    if (name) {
        out += *name;
    } else if (unknown_sub) {
        out += "<Unknown>";
    } else {
        auto it = op_lut.find(lut_key(event_class, operation));
        if (it != op_lut.end() && !it->second.empty()) {
            out += it->second;
        } else {
            out += "<Unknown: ";
            out += std::to_string(operation);
            out += '>';
        }
    }
    return out;
}

std::string format_result(uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    if (it != err_lut.end()) return it->second;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", result);
    return buf;
}

std::string format_duration(uint64_t duration, uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    if (it != err_lut.end() && it->second.empty()) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration) / 10000000.0);
    return buf;
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
