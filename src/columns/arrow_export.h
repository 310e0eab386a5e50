// Arrays and schemas handed out through the Arrow C data interface: what each
// owns, and how it is filled and released.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "columns/columns.h"

namespace nimbrel {

// What one exported array owns: its buffers, its children and dictionary.
struct ArrayHolder {
    std::vector<std::shared_ptr<void>> storage;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
};

template <typename T>
std::shared_ptr<void> own(std::vector<T>&& v) {
    return std::make_shared<std::vector<T>>(std::move(v));
}

// Fills *out with an array that owns `holder`.
void fill_array(ArrowArray* out, int64_t length, int64_t null_count, ArrayHolder* holder);

// A validity or boolean bitmap from one byte per row.
std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& bytes);

// Whether a column is exported as a dictionary of texts.
bool is_dictionary(ColumnKind k);

}  // namespace nimbrel
