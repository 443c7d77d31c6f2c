/*
 * Checks that keylock_error_text gives each KeylockError alternative its message: PermissionDenied
 * and Unsupported get their kind as a prefix, NoKeyboards has fixed text, and Other passes its
 * text through unchanged. It also pins the variant indices at 0 to 3, so reordering the
 * alternatives fails here.
 */
#include <gtest/gtest.h>

#include "keylock/error.h"

namespace qk::keylock {
namespace {

TEST(KeylockErrorText, EachVariantHasItsText) {
    EXPECT_EQ(keylock_error_text({KeylockError::PermissionDenied{"input monitoring"}}),
              "permission denied: input monitoring");
    EXPECT_EQ(keylock_error_text({KeylockError::NoKeyboards{}}), "no keyboards found to lock");
    EXPECT_EQ(keylock_error_text({KeylockError::Unsupported{"no helper"}}), "unsupported: no helper");
    EXPECT_EQ(keylock_error_text({KeylockError::Other{"the keyboard hook did not start in time"}}),
              "the keyboard hook did not start in time");
    // An empty Other gives an empty text, because no prefix is ever added for Other.
    EXPECT_EQ(keylock_error_text({KeylockError::Other{""}}), "");
}

TEST(KeylockErrorText, CodesFollowTheVariantOrder) {
    EXPECT_EQ(KeylockError{KeylockError::PermissionDenied{}}.value.index(), 0u);
    EXPECT_EQ(KeylockError{KeylockError::NoKeyboards{}}.value.index(), 1u);
    EXPECT_EQ(KeylockError{KeylockError::Unsupported{}}.value.index(), 2u);
    EXPECT_EQ(KeylockError{KeylockError::Other{}}.value.index(), 3u);
}

}  // namespace
}  // namespace qk::keylock
