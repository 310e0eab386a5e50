/*
 * Both detail extractors ignore their input and return an empty JSON object.
 */
#include "pml_detail.h"

std::string extract_profiling_detail_json(const uint8_t*, int) { return "{}"; }
std::string extract_network_detail_json(const uint8_t*, int, uint16_t) { return "{}"; }
