#pragma once
#include "mls/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace mls::test {

// Expects `f` to throw an Error whose description is exactly `what`.
template <class F>
void expect_error(F&& f, const std::string& what)
{
    try {
        f();
        ADD_FAILURE() << "expected error: " << what;
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), what);
    }
}

}  // namespace mls::test
