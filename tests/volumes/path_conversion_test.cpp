#include <oxkrnl/machine_probe.h>

#include <vector>

#include "volume_fixture.h"

namespace voltest {
namespace {

class PathConversionTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    oxm::CreateVolume(Disk(1, u"C:"));
    oxm::VolumeConfig folder = Disk(2);
    folder.mountFolder = u"C:\\Mnt";
    oxm::CreateVolume(folder);
    oxm::CreateVolume(Disk(3));  // no DOS name
    oxm::VolumeConfig second = Disk(4, u"c:");  // a second C:, after the first
    oxm::CreateVolume(second);
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  }
};

struct Conversion {
  bool toKernel;
  std::u16string path;
  ULONG bufferSize;  // ~0u: exactly the expected result's size
  NTSTATUS status;
  std::u16string result;  // what was written, or the length reported when status says too small
  ULONG reported;
};

TEST_F(PathConversionTest, Conversions_Table) {
  const std::u16string c = u"\\Device\\HarddiskVolume1";
  const Conversion cases[] = {
      // A DOS name alone converts to exactly the device name, and back.
      {true, u"C:", ~0u, STATUS_SUCCESS, c, 46},
      {false, c, ~0u, STATUS_SUCCESS, u"C:", 4},
      // The rest keeps its case; the prefix takes the stored name's case.
      {true, u"c:\\Program Files\\App.EXE", ~0u, STATUS_SUCCESS, c + u"\\Program Files\\App.EXE", 0},
      {false, u"\\DEVICE\\HARDDISKVOLUME1\\Dir\\x.Txt", ~0u, STATUS_SUCCESS, u"C:\\Dir\\x.Txt", 0},
      // Several volumes' DOS names prefix the path: the first in arrival order.
      {true, u"C:\\Mnt\\file", ~0u, STATUS_SUCCESS, c + u"\\Mnt\\file", 0},
      {false, u"\\Device\\HarddiskVolume2\\file", ~0u, STATUS_SUCCESS, u"C:\\Mnt\\file", 0},
      // One byte short: the full length is reported, nothing more.
      {true, u"C:\\a", 49, STATUS_BUFFER_TOO_SMALL, u"", 50},
      {false, c + u"\\a", 7, STATUS_BUFFER_TOO_SMALL, u"", 8},
      {true, u"C:\\a", 0, STATUS_BUFFER_TOO_SMALL, u"", 50},
      // No DOS name, no volume, a prefix that is not a whole name.
      {false, u"\\Device\\HarddiskVolume3\\file", 512, STATUS_NOT_FOUND, u"", 0},
      {true, u"D:\\file", 512, STATUS_NOT_FOUND, u"", 0},
      {false, u"\\Device\\HarddiskVolume\\file", 512, STATUS_NOT_FOUND, u"", 0},
      {true, u"C:file", 512, STATUS_NOT_FOUND, u"", 0},
  };
  for (const Conversion& k : cases) {
    SCOPED_TRACE(std::string(k.path.begin(), k.path.end()));
    UNICODE_STRING path = View(k.path);
    const ULONG size = k.bufferSize == ~0u ? static_cast<ULONG>(k.result.size() * 2) : k.bufferSize;
    std::vector<WCHAR> buffer(size / 2 + 2, u'#');
    ULONG length = 0xDEAD;
    NTSTATUS status = k.toKernel ? VolmgrDosFilePathToFilePath(&path, size, buffer.data(), &length)
                                 : VolmgrFilePathToDosFilePath(&path, size, buffer.data(), &length);
    EXPECT_EQ(status, k.status);
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(length, k.result.size() * 2);
      EXPECT_EQ(std::u16string(buffer.data(), length / 2), k.result);
      EXPECT_EQ(buffer[length / 2], u'#');  // no terminating NUL, nothing past the result
    } else if (status == STATUS_BUFFER_TOO_SMALL) {
      EXPECT_EQ(length, k.reported);
      EXPECT_EQ(buffer[0], u'#');
    } else {
      EXPECT_EQ(length, 0xDEADu);
    }
  }
}

TEST_F(PathConversionTest, FaultingBuffer_ReturnsTheFaultsStatus) {
  std::u16string dosPath = u"C:\\dir\\file";
  UNICODE_STRING path = View(dosPath);
  std::vector<WCHAR> buffer(64);
  ULONG length = 0;
  // The device name fits, the rest faults.
  oxm::MakeBufferFault(buffer.data() + 23, 2);
  EXPECT_EQ(VolmgrDosFilePathToFilePath(&path, 128, buffer.data(), &length), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(std::u16string(buffer.data(), 23), u"\\Device\\HarddiskVolume1");
  oxm::ClearBufferFaults();
  oxm::MakeBufferFault(buffer.data(), 1);
  std::u16string kernelPath = u"\\Device\\HarddiskVolume1\\dir";
  UNICODE_STRING back = View(kernelPath);
  EXPECT_EQ(VolmgrFilePathToDosFilePath(&back, 128, buffer.data(), &length), STATUS_ACCESS_VIOLATION);
  oxm::ClearBufferFaults();
}

// The result length is computed in 32 bits: a result that a counted string cannot hold is refused.
TEST_F(PathConversionTest, ResultOverCountedStringLength_IsRefusedWithItsLength) {
  std::u16string longPath = u"C:\\" + std::u16string(32764, u'x');  // 65,534 bytes; 42 more as kernel form
  UNICODE_STRING path = View(longPath);
  std::vector<WCHAR> buffer(40000);
  ULONG length = 0;
  EXPECT_EQ(VolmgrDosFilePathToFilePath(&path, 80000, buffer.data(), &length), STATUS_NAME_TOO_LONG);
  EXPECT_EQ(length, 65534u - 4 + 46);
  EXPECT_EQ(buffer[0], 0);
  // Exactly 65,534 bytes is still a counted string.
  std::u16string fits = u"C:\\" + std::u16string(32767 - 23 - 1, u'y');
  UNICODE_STRING fitsPath = View(fits);
  EXPECT_EQ(VolmgrDosFilePathToFilePath(&fitsPath, 80000, buffer.data(), &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 65534u);
}

TEST_F(PathConversionTest, InvalidArguments) {
  std::u16string text = u"C:\\x";
  UNICODE_STRING odd = {3, 8, const_cast<PWCH>(text.data())};
  WCHAR buffer[8];
  ULONG length;
  EXPECT_EQ(VolmgrDosFilePathToFilePath(&odd, sizeof(buffer), buffer, &length), STATUS_INVALID_PARAMETER);
  UNICODE_STRING path = View(text);
  EXPECT_EQ(VolmgrFilePathToDosFilePath(&path, sizeof(buffer), buffer, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(VolmgrDosFilePathToFilePath(&path, 16, nullptr, &length), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace voltest
