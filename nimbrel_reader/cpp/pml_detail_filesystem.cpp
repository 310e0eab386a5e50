/*
 * Returns an empty JSON object for any file-system event, whatever its input.
 */
#include "pml_detail.h"

std::string extract_filesystem_detail_json(const uint8_t*, int, uint16_t, const uint8_t*, int, int, int) {
    return "{}";
}
