#include "frame/buffer_ref.h"
#include "machine_fixture.h"

namespace {
using BufferRefTest = oxtest::LibraryTest;

TEST_F(BufferRefTest, EmptyBufferIsEightBytesWithDataJustPastLength) {
  OxBufferRef* buffer = nullptr;
  ASSERT_EQ(OxAllocateBufferRef(nullptr, 0, PagedPool, &buffer), STATUS_SUCCESS);
  EXPECT_EQ(OxGetLengthBufferRef(buffer), 0u);
  EXPECT_EQ(static_cast<PUCHAR>(OxGetDataBufferRef(buffer)), reinterpret_cast<PUCHAR>(buffer) + 8);
  OxDereferenceBufferRef(buffer);
}
}  // namespace
