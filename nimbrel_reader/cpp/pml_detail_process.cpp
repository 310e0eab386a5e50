/*
 * Returns an empty JSON object for any process event, whatever its input.
 */
#include "pml_detail.h"

std::string extract_process_detail_json(const uint8_t*, int, uint16_t, uint32_t, int) { return "{}"; }
