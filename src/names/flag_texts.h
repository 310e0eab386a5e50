// Names of enumerated values and flag formatters shared by the detail decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

// One row of a table of names: a value (or a flag bit) and its text.
struct NameRow {
    uint32_t value;
    const char* name;  // null: a listed value without a name
};

// The name of the first row holding value, or nullptr.
template <size_t N>
const char* name_of(const NameRow (&rows)[N], uint32_t value) {
    for (const NameRow& r : rows)
        if (r.value == value) return r.name;
    return nullptr;
}

// Each name function returns a fixed text for a listed value and nullptr for
// any other; the caller decides what to print then.
const char* reg_type_name(uint32_t typ);
const char* reg_key_info_class_name(uint32_t cls);
const char* reg_disposition_name(uint32_t d);
const char* reg_set_info_class_name(uint32_t c);
const char* fs_disposition_name(uint32_t d);
const char* fs_open_result_name(uint32_t r);
const char* sync_type_name(uint32_t t);

std::string format_file_desired_access(uint32_t mask);
std::string format_file_options(uint32_t opts);
std::string format_file_share_mode(uint32_t mode);
std::string format_file_attributes(uint32_t attr);
std::string format_section_page_protection(uint32_t prot_info);
std::string get_io_flags_string(uint32_t flags);
std::string get_reg_access_mask_string(uint32_t mask);
// A packed security identifier of sid_len bytes: a well-known account name or
// the "S-1-5-..." string form; empty when the bytes do not hold a whole SID.
std::string format_sid_name(const uint8_t* sid, int64_t sid_len);

}  // namespace nimbrel
