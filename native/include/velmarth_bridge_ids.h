/* The bridge's function ids and content hash: the one copy that the
 * library's dispatcher and the app's binding are both compiled from.
 * Plain C, no library internals, so the binding can include it without
 * linking the library. */
#ifndef VELMARTH_BRIDGE_IDS_H
#define VELMARTH_BRIDGE_IDS_H

#include <stdint.h>

/* A fingerprint of the bridge code: any change of an id, an argument order or
 * a wire type changes it, and a binding refuses a library with another. */
#define VELMARTH_BRIDGE_CONTENT_HASH ((int32_t)0x897B3F38)

/* Ids are the positions of the dispatcher names in ascending byte order:
 * "CryptoDevice_add_members" ... "CryptoDevice_remove_members", then
 * "new_vault_key", "open", "seal". */
enum VelmarthBridgeFunction {
    VELMARTH_FN_ADD_MEMBERS = 1,
    VELMARTH_FN_CONFIRM_COMMIT = 2,
    VELMARTH_FN_CREATE = 3,
    VELMARTH_FN_CREATE_GROUP = 4,
    VELMARTH_FN_DELETE_GROUP = 5,
    VELMARTH_FN_DISCARD_COMMIT = 6,
    VELMARTH_FN_ENCRYPT = 7,
    VELMARTH_FN_EPOCH = 8,
    VELMARTH_FN_EXPORT = 9,
    VELMARTH_FN_EXPORT_SECRET = 10,
    VELMARTH_FN_GROUP_INFO = 11,
    VELMARTH_FN_HAS_GROUP = 12,
    VELMARTH_FN_IDENTITY = 13,
    VELMARTH_FN_IMPORT = 14,
    VELMARTH_FN_JOIN = 15,
    VELMARTH_FN_JOIN_EXTERNAL = 16,
    VELMARTH_FN_MEMBERS = 17,
    VELMARTH_FN_NEW_KEY_PACKAGES = 18,
    VELMARTH_FN_PROCESS = 19,
    VELMARTH_FN_REMOVE_MEMBERS = 20,
    VELMARTH_FN_NEW_VAULT_KEY = 21,
    VELMARTH_FN_OPEN = 22,
    VELMARTH_FN_SEAL = 23
};

/* Ids run from 1 to this, without gaps. */
#define VELMARTH_FN_COUNT 23

#endif
