// The I/O room: share-access checks of volume opens, requests that pend or are held, existing
// interfaces at registration, and the two removals of a notification registration (the Ex form
// waits for a routine under way, also when called from another registration's routine, but not
// for the caller's own).
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

// Tests the emulated I/O layer against one volume and one driver object, both set up anew for each
// test. Requests go through ZwCreateFile or an IOCTL whose sender waits on an event when the call
// pends. Notification routines are held at a Gate, so that a removal can be timed against a call
// in progress. TearDown expects no file object, IRP, device reference or registration to remain,
// so a test must close or dereference whatever it opens.
const std::u16string kDevice = u"\\Device\\HarddiskVolume1";

class IoTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    oxtest::MachineTest::SetUp();
    oxm::VolumeConfig config;
    config.deviceName = kDevice;
    config.driveLetter = u"C:";
    link_ = oxm::CreateVolume(config);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Driver\\iotest");
    ASSERT_EQ(IoCreateDriver(&name, [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
                gDriver = driver;
                return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    // Read before the driver is deleted, so that its deletion cannot hide something a test left
    // behind.
    oxm::IoHoldings holdings = oxm::LiveIoHoldings();
    EXPECT_EQ(holdings.fileObjects, 0u);
    EXPECT_EQ(holdings.irps, 0u);
    EXPECT_EQ(holdings.deviceReferences, 0u);
    EXPECT_EQ(holdings.registrations, 0u);
    ObMakeTemporaryObject(gDriver);
    IoDeleteDriver(gDriver);
    oxtest::MachineTest::TearDown();
  }

  // Opens the volume by its device name. On success the caller owns the handle and must close it,
  // or its share mode would affect later opens.
  static NTSTATUS Open(ACCESS_MASK access, ULONG share, HANDLE* handle) {
    UNICODE_STRING name = {static_cast<USHORT>(kDevice.size() * 2), static_cast<USHORT>(kDevice.size() * 2),
                           const_cast<PWCH>(kDevice.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK statusBlock;
    return ZwCreateFile(handle, access, &attributes, &statusBlock, nullptr, 0, share, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                        nullptr, 0);
  }

  // Static because the initialization routine passed to IoCreateDriver is a plain function
  // pointer, so its lambda cannot capture the fixture.
  static PDRIVER_OBJECT gDriver;
  std::u16string link_;
};
PDRIVER_OBJECT IoTest::gDriver = nullptr;

TEST_F(IoTest, ShareAccess_OnlyDataAccessConflicts) {
  struct Case {
    ACCESS_MASK firstAccess;
    ULONG firstShare;
    ACCESS_MASK secondAccess;
    ULONG secondShare;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {FILE_READ_ATTRIBUTES, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
      {FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
      {FILE_READ_DATA, 0, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, 0, STATUS_SHARING_VIOLATION},
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS},
      {FILE_READ_DATA, FILE_SHARE_READ, FILE_WRITE_DATA, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
  };
  // The first handle stays open during the second open, and sharing is checked both ways. In the
  // third row the second open shares reading but the first shares nothing, so it fails; in the
  // fourth the first shares reading but the second does not tolerate the reader already there.
  for (const Case& c : cases) {
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Open(c.firstAccess, c.firstShare, &first), STATUS_SUCCESS);
    EXPECT_EQ(Open(c.secondAccess, c.secondShare, &second), c.expected);
    if (second != nullptr && c.expected == STATUS_SUCCESS) ZwClose(second);
    ZwClose(first);
  }
  // Once closed, the open no longer counts.
  HANDLE handle;
  ASSERT_EQ(Open(FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
  ZwClose(handle);
  ASSERT_EQ(Open(FILE_READ_DATA, 0, &handle), STATUS_SUCCESS);
  ZwClose(handle);
}

TEST_F(IoTest, Requests_PendingAndHeld_CompleteOnAnotherThread) {
  UNICODE_STRING link = {static_cast<USHORT>(link_.size() * 2), static_cast<USHORT>(link_.size() * 2), link_.data()};
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
  auto ask = [&](UCHAR* buffer, ULONG size, IO_STATUS_BLOCK* statusBlock) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager frees an IRP built this way when it completes, so ask neither frees it nor
    // touches it after the call.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, device, nullptr, 0, buffer, size, FALSE,
                                             &event, statusBlock);
    NTSTATUS status = IofCallDriver(device, irp);
    // The event and status block must outlive the request, so a pending one is waited for before
    // event goes out of scope. STATUS_PENDING is not a result; the final status is in the block.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = statusBlock->Status;
    }
    return status;
  };
  UCHAR buffer[128] = {};
  IO_STATUS_BLOCK statusBlock = {};
  oxm::SetPendAllRequests(true);
  EXPECT_EQ(ask(buffer, sizeof(buffer), &statusBlock), STATUS_SUCCESS);
  // The answer is a 2-byte length followed by the name without a terminator: 23 characters give 2
  // + 46 = 48 bytes.
  EXPECT_EQ(statusBlock.Information, 2 + kDevice.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buffer + 2), kDevice.size()), kDevice);
  // Four bytes have room for the length and one character. Information then counts the bytes
  // returned, not the size needed.
  EXPECT_EQ(ask(buffer, 4, &statusBlock), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(statusBlock.Information, 4u);
  oxm::SetPendAllRequests(false);

  oxm::IoAnswer held;
  held.hold = true;
  oxm::SetAnswer(kDevice, oxm::IoRequest::DeviceName, held);
  // Written by the asker and read here after the join, so it needs no atomic.
  NTSTATUS heldStatus = STATUS_PENDING;
  std::thread asker([&] {
    UCHAR local[128];
    IO_STATUS_BLOCK localBlock;
    heldStatus = ask(local, sizeof(local), &localBlock);
  });
  // Releasing before the request has arrived could find nothing to release, so the test first
  // waits until it is held.
  oxm::WaitForHeldRequests(1);
  EXPECT_EQ(oxm::HeldRequestCount(), 1u);
  oxm::ReleaseHeldRequests();
  asker.join();
  EXPECT_EQ(heldStatus, STATUS_SUCCESS);
  // IoGetDeviceObjectPointer references the file object, not the device, so this is the whole
  // cleanup and device must not be used after it.
  ObDereferenceObject(file);
}

// The counter records every entry, so a call made after the removal would show as 2. The plain
// members are set before the announcement that reads them.
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  PVOID entry = nullptr;
  bool removeSelf = false;
};

NTSTATUS GatedRoutine(PVOID, PVOID context) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered++;
  while (!gate->open) std::this_thread::yield();
  if (gate->removeSelf) IoUnregisterPlugPlayNotificationEx(gate->entry);  // must not wait for itself
  return STATUS_SUCCESS;
}

// The same category also reports interface removals, so the event is checked before counting.
NTSTATUS CountArrival(PVOID notification, PVOID context) {
  auto* header = static_cast<PLUGPLAY_NOTIFICATION_HEADER*>(notification);
  if (IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) ++*static_cast<int*>(context);
  return STATUS_SUCCESS;
}

TEST_F(IoTest, Notifications_ExistingInterfacesFirst_ExRemovalWaits_ClassicDoesNot) {
  int arrivals = 0;
  PVOID interfaces;
  GUID volumeClass = GUID_DEVINTERFACE_VOLUME;
  ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                           PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &volumeClass, gDriver,
                                           CountArrival, &arrivals, &interfaces),
            STATUS_SUCCESS);
  EXPECT_EQ(arrivals, 1);  // the volume present before the registration
  IoUnregisterPlugPlayNotification(interfaces);

  UNICODE_STRING link = {static_cast<USHORT>(link_.size() * 2), static_cast<USHORT>(link_.size() * 2), link_.data()};
  // Form 0 is the classic removal, form 1 the Ex removal from another thread, and form 2 the Ex
  // removal from inside the routine.
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
    Gate gate;
    gate.removeSelf = form == 2;
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file, gDriver, GatedRoutine, &gate,
                                             &gate.entry),
              STATUS_SUCCESS);
    ObDereferenceObject(file);  // the registration follows the device, not the file object
    // Mounting is announced from another thread because the test must go on while the routine is
    // held.
    std::thread announce([] { oxm::MountVolume(kDevice); });
    while (gate.entered == 0) std::this_thread::yield();
    if (form == 0) {
      IoUnregisterPlugPlayNotification(gate.entry);  // returns with the routine still running
      // The gate opens only after the classic removal has returned; had that waited for the
      // routine, the test would hang on the line above.
      gate.open = true;
    } else if (form == 1) {
      std::atomic<bool> removed{false};
      std::thread remove([&] {
        IoUnregisterPlugPlayNotificationEx(gate.entry);
        removed = true;
      });
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      EXPECT_FALSE(removed);  // it cannot return before the routine has
      gate.open = true;
      remove.join();
    } else {
      // The routine removes itself once the gate opens, and a removal that waited for its own
      // caller would keep the announcement from finishing.
      gate.open = true;
    }
    announce.join();
    // No call after the removal.
    oxm::MountVolume(kDevice);
    // The gate is open by now, so a registration that survived would let the second mount count to
    // 2 and return instead of hanging.
    EXPECT_EQ(gate.entered, 1);
  }
}

}  // namespace
