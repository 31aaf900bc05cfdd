#pragma once
// Loads the native library once per test program.

#include "crypto_lib.h"
#include "run_task.h"

#include <QtGlobal>

namespace velmarth::testing {

// The library this build made, unless the environment names another folder.
// Called from set-up, so a library that does not load fails the test rather
// than skipping it.
inline void ensureCryptoLib()
{
    if (CryptoLib::initialised()) return;
#ifdef VELMARTH_CORE_TEST_DIR
    if (qEnvironmentVariableIsEmpty(CryptoLib::kFolderVariable))
        qputenv(CryptoLib::kFolderVariable, VELMARTH_CORE_TEST_DIR);
#endif
    runTask(CryptoLib::init());
}

}  // namespace velmarth::testing
