#pragma once
// Buffers that cross the bridge live in the library's heap. A length of 0
// owns no memory and is represented by a non-null address that is never
// dereferenced or freed.
#include <cstdint>
#include <vector>

namespace velmarth::native {

uint8_t* buffer_new(int32_t len);
uint8_t* buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len);
void buffer_free(uint8_t* ptr, int32_t len);

}  // namespace velmarth::native
