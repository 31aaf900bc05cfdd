/* C interface of the velmarth_core library: one synchronous numbered entry
 * point, the buffers that cross it, and the device handles' references.
 * Numbers inside the buffers are little-endian. */
#ifndef VELMARTH_CORE_H
#define VELMARTH_CORE_H

#include <stdint.h>

#include "velmarth_bridge_ids.h"

#if defined(_WIN32)
#if defined(VELMARTH_CORE_BUILD)
#define VELMARTH_CORE_API __declspec(dllexport)
#else
#define VELMARTH_CORE_API __declspec(dllimport)
#endif
#else
#define VELMARTH_CORE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A result buffer in the library's heap; its allocation is exactly len bytes. */
typedef struct BridgeResult {
    uint8_t* ptr;
    int32_t len;
} BridgeResult;

VELMARTH_CORE_API BridgeResult bridge_dispatch_sync(int32_t func_id, uint8_t* args, int32_t alloc_len,
                                                    int32_t data_len);
VELMARTH_CORE_API int32_t bridge_content_hash(void);
VELMARTH_CORE_API void crypto_device_retain(uint64_t handle);
VELMARTH_CORE_API void crypto_device_release(uint64_t handle);
VELMARTH_CORE_API uint8_t* bridge_buffer_new(int32_t len);
VELMARTH_CORE_API uint8_t* bridge_buffer_resize(uint8_t* ptr, int32_t old_len, int32_t new_len);
VELMARTH_CORE_API void bridge_result_free(BridgeResult result);

#ifdef __cplusplus
}
#endif

#endif
