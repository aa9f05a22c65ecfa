// Machine control of tracing: a trace session that enables providers and reads their messages.
//
// Each control GUID that the session enables gets a logger of its own. Its logger handle is the
// eight bytes of the TRACE_ENABLE_CONTEXT that an ETW provider receives (logger ID, level, flags),
// and is also the HistoricalContext of the WNODE_HEADER that a WMI provider receives. A handle is
// valid for WmiTraceMessage and WmiQueryTraceInformation only while its enabling lasts: changing
// the level or flags gives a new handle, disabling ends it. Everything starts afresh at boot.
// Call these at PASSIVE_LEVEL, never from within a provider's notification.
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oxm {

struct TraceRecord {
  LONGLONG systemTime = 0;  // when the message was sent
  ULONG sequence = 0;       // per-session sequence number
  GUID messageGuid{};
  USHORT messageNumber = 0;
  ULONG messageFlags = 0;
  std::vector<std::vector<uint8_t>> arguments;  // each (pointer, length) pair's bytes
};

// Starts (or changes) the session's enabling of the provider with this control GUID, and tells the
// provider through its WMI request routine or ETW enable callback. A provider that registers later
// is enabled when it registers. Level and flags as a trace session gives them.
void EnableTrace(const GUID& controlGuid, UCHAR level, ULONG flags);
// Stops enabling the provider, telling it if registered.
void DisableTrace(const GUID& controlGuid);
// Whether a provider with this control GUID is registered, and how ("wmi", "etw" or "").
std::string TraceProviderRegistration(const GUID& controlGuid);

// Messages received since boot or the last clear, oldest first.
std::vector<TraceRecord> TraceRecords();
void ClearTraceRecords();

// One line per record: time, message GUID, message number and the arguments decoded as integers
// when they are 4 or 8 bytes long, hexadecimal otherwise. For example
//   2026-01-05 08:00:00.0000000 {614B7C9E-910B-4757-840F-4AFF0BE74353} 12: 5 0x0a0b0c
// (time in UTC; unsigned little-endian integers; other arguments as their bytes in memory order).
std::string FormatTraceRecord(const TraceRecord& record);

}  // namespace oxm
