// Filter predicates: evaluation of one filter against one event, below and at DISPATCH_LEVEL,
// the checks and adjustments of attached arrays, schedules and the wildcard match.
#include "events/filtering/predicate.h"

#include "collections/collection.h"
#include "ev_client.h"
#include "ev_collection.h"
#include "events/filtering/filter.h"
#include "events/filtering/predicate_values.h"
#include "frame/observe.h"

#define EV_WILDCARD_MAX_PAIRS 8
#define EV_SID_HEADER_SIZE 8UL
#define EV_SID_MAX_SUB_AUTHORITIES 15UL
#define EV_MINUTES_PER_WEEK (7UL * 24UL * 60UL)
#define EV_TICKS_PER_MINUTE (60LL * 10000000LL)

namespace {

ULONG EvReadUlong(const UCHAR* Bytes) {
  ULONG value;
  RtlCopyMemory(&value, Bytes, sizeof(value));
  return value;
}

ULONG64 EvReadUlong64(const UCHAR* Bytes) {
  ULONG64 value;
  RtlCopyMemory(&value, Bytes, sizeof(value));
  return value;
}

// ---------------------------------------------------------------------------------------------
// Wildcard matching.

WCHAR EvCharAt(const WCHAR* Chars, ULONG Length, BOOLEAN Backward, ULONG Index) {
  WCHAR c;
  RtlCopyMemory(&c, Chars + (Backward ? Length - 1 - Index : Index), sizeof(c));
  return c;
}

struct EvWildcardSides {
  const WCHAR* Pattern;
  ULONG PatternLength;
  const WCHAR* String;
  ULONG StringLength;
  BOOLEAN Backward;
  BOOLEAN IgnoreCase;
  BOOLEAN PatternUpcased;

  WCHAR P(ULONG i) const { return EvCharAt(Pattern, PatternLength, Backward, i); }
  WCHAR S(ULONG i) const { return EvCharAt(String, StringLength, Backward, i); }
  BOOLEAN Same(WCHAR PatternChar, WCHAR StringChar) const {
    if (PatternChar == OX_W('?')) return TRUE;
    if (!IgnoreCase) return static_cast<BOOLEAN>(PatternChar == StringChar);
    WCHAR p = PatternUpcased ? PatternChar : RtlUpcaseUnicodeChar(PatternChar);
    return static_cast<BOOLEAN>(p == RtlUpcaseUnicodeChar(StringChar));
  }
};

// One list of several patterns (types 13, 14): runs of non-NUL characters, ended by a NUL or the
// end of the constant; an empty run ends the list.
BOOLEAN EvMatchPatternList(const UCHAR* Patterns, ULONG PatternsSize, const UCHAR* String, ULONG StringSize,
                           BOOLEAN IgnoreCase) {
  ULONG stringLength = StringSize / sizeof(WCHAR);
  const auto* string = reinterpret_cast<const WCHAR*>(String);
  if (StringSize >= 3 && EvCharAt(string, stringLength, FALSE, stringLength - 1) == 0) --stringLength;
  const auto* patterns = reinterpret_cast<const WCHAR*>(Patterns);
  ULONG total = PatternsSize / sizeof(WCHAR);
  ULONG start = 0;
  while (start < total) {
    ULONG end = start;
    while (end < total && EvCharAt(patterns, total, FALSE, end) != 0) ++end;
    if (end == start) return FALSE;
    if (EvMatchWildcard(patterns + start, end - start, string, stringLength, IgnoreCase, FALSE)) return TRUE;
    start = end + 1;
  }
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Comparisons by type. P is the event's value, K the constant; both are byte strings.

// Byte equality; values of up to eight bytes, the common case, are compared as integers.
BOOLEAN EvBytesEqual(const UCHAR* A, const UCHAR* B, ULONG Size) {
  if (Size <= sizeof(ULONG64)) {
    ULONG64 a = 0;
    ULONG64 b = 0;
    RtlCopyMemory(&a, A, Size);
    RtlCopyMemory(&b, B, Size);
    return static_cast<BOOLEAN>(a == b);
  }
  return RtlEqualMemory(A, B, Size);
}

BOOLEAN EvCompareAnyBit(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize) {
  if (PSize != KSize || PSize == 0) return FALSE;
  if (PSize == 1 || PSize == 2 || PSize == 4 || PSize == 8) {
    ULONG64 p = 0;
    ULONG64 k = 0;
    RtlCopyMemory(&p, P, PSize);
    RtlCopyMemory(&k, K, KSize);
    return static_cast<BOOLEAN>((p & k) != 0);
  }
  for (ULONG i = 0; i < PSize; ++i) {
    if ((P[i] & K[i]) != 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN EvCompareBytewise(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize, BOOLEAN AtLeast) {
  if (PSize != KSize) return FALSE;
  for (ULONG i = 0; i < PSize; ++i) {
    if (AtLeast ? P[i] < K[i] : P[i] > K[i]) return FALSE;
  }
  return TRUE;
}

// Unsigned little-endian order: from the most significant byte down.
BOOLEAN EvCompareNumeric(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize, BOOLEAN AtMost) {
  if (PSize != KSize) return FALSE;
  for (ULONG i = PSize; i-- > 0;) {
    if (P[i] != K[i]) return static_cast<BOOLEAN>(AtMost ? P[i] < K[i] : P[i] > K[i]);
  }
  return TRUE;
}

BOOLEAN EvCompareMasked(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize) {
  // Compared in 64 bits: a constant must be exactly twice the value's size.
  if (static_cast<ULONG64>(KSize) != static_cast<ULONG64>(PSize) * 2) return FALSE;
  if (PSize == 8) {
    ULONG64 mask = EvReadUlong64(K + 8);
    return static_cast<BOOLEAN>((EvReadUlong64(P) & mask) == (EvReadUlong64(K) & mask));
  }
  for (ULONG i = 0; i < PSize; ++i) {
    UCHAR mask = K[PSize + i];
    if ((P[i] & mask) != (K[i] & mask)) return FALSE;
  }
  return TRUE;
}

BOOLEAN EvCompareInList(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize) {
  if (PSize == 0 || KSize == 0 || KSize % PSize != 0) return FALSE;
  for (ULONG offset = 0; offset < KSize; offset += PSize) {
    if (EvBytesEqual(P, K + offset, PSize)) return TRUE;
  }
  return FALSE;
}

BOOLEAN EvIsKnownNumber(const UCHAR* P, ULONG PSize) {
  if (PSize != 4) return FALSE;
  ULONG v = EvReadUlong(P);
  switch (v) {
    case 2: case 12: case 16: case 17: case 18: case 22: case 24: case 130: case 245: case 273:
      return TRUE;
    default:
      break;
  }
  return static_cast<BOOLEAN>((v >= 256 && v <= 265) || (v >= 512 && v <= 526) || (v >= 992 && v <= 1000) ||
                              (v >= 1025 && v <= 3024));
}

// Types 19 and 20: counted strings; a size that does not fit a counted string never compares equal.
// Compared as RtlEqualUnicodeString does (whole characters, upcased without case), but read with
// unaligned loads: either string may sit at an odd address of a packed block.
BOOLEAN EvCompareStrings(const UCHAR* P, ULONG PSize, const UCHAR* K, ULONG KSize, BOOLEAN IgnoreCase) {
  if (PSize > 0xFFFF || KSize > 0xFFFF || PSize != KSize) return FALSE;
  ULONG count = PSize / sizeof(WCHAR);
  for (ULONG i = 0; i < count; i++) {
    WCHAR p = EvCharAt(reinterpret_cast<const WCHAR*>(P), count, FALSE, i);
    WCHAR k = EvCharAt(reinterpret_cast<const WCHAR*>(K), count, FALSE, i);
    if (p == k) continue;
    if (!IgnoreCase || RtlUpcaseUnicodeChar(p) != RtlUpcaseUnicodeChar(k)) return FALSE;
  }
  return TRUE;
}

BOOLEAN EvMatchSlot(EvCollection* Slot, const UCHAR* P, ULONG PSize, BOOLEAN AtDpcLevel) {
  ULONG type = EvGetTypeCollection(Slot);
  ULONG size = PSize;
  if (type >= 6 && type <= 10 && size >= 2 && P[size - 2] == 0 && P[size - 1] == 0) size -= 2;
  if (!AtDpcLevel) return EvMatchCollection(Slot, P, size);
  return EvMatchCollectionAtDpcLevel(Slot, P, size);
}

// Types that hold only below DISPATCH_LEVEL; at it they do not hold (before negation).
BOOLEAN EvIsPassiveOnlyType(ULONG Type) {
  switch (Type) {
    case EvPredicateWildcardNoCase: case EvPredicateWildcard: case EvPredicateTrue11: case EvPredicateTrue12:
    case EvPredicatePatternListNoCase: case EvPredicatePatternList: case EvPredicateTokenUser:
    case EvPredicateTokenGroup: case EvPredicateKnownNumber: case EvPredicateStringNoCase: case EvPredicateString:
      return TRUE;
    default:
      return FALSE;
  }
}

struct EvComparison {
  BOOLEAN Result;
  BOOLEAN Unsupported;
  BOOLEAN NoCollection;
};

// The comparison of a present value with the constant, before negation.
EvComparison EvCompare(const EvPredicate* Predicate, EvCollection* Slot, const UCHAR* P, ULONG PSize, const UCHAR* K,
                       ULONG KSize, BOOLEAN AtDpcLevel) {
  ULONG type = Predicate->Type;
  if (AtDpcLevel && EvIsPassiveOnlyType(type)) return {FALSE, TRUE, FALSE};
  switch (type) {
    case EvPredicateWildcardNoCase:
    case EvPredicateWildcard:
      if ((Predicate->Flags & EvPredicateUpcasedPattern) == 0) return {FALSE, FALSE, FALSE};
      return {EvMatchWildcard(reinterpret_cast<const WCHAR*>(K), KSize / sizeof(WCHAR), reinterpret_cast<const WCHAR*>(P),
                              PSize / sizeof(WCHAR), static_cast<BOOLEAN>(type == EvPredicateWildcardNoCase), TRUE),
              FALSE, FALSE};
    case EvPredicateEqual:
      return {static_cast<BOOLEAN>(PSize == KSize && EvBytesEqual(P, K, PSize)), FALSE, FALSE};
    case EvPredicateAnyBit:
      return {EvCompareAnyBit(P, PSize, K, KSize), FALSE, FALSE};
    case EvPredicateBytesAtLeast:
    case EvPredicateBytesAtMost:
      return {EvCompareBytewise(P, PSize, K, KSize, static_cast<BOOLEAN>(type == EvPredicateBytesAtLeast)), FALSE, FALSE};
    case EvPredicateTrue:
    case EvPredicateTrue11:
    case EvPredicateTrue12:
      return {TRUE, FALSE, FALSE};
    case EvPredicateAtMost:
    case EvPredicateAtLeast:
      return {EvCompareNumeric(P, PSize, K, KSize, static_cast<BOOLEAN>(type == EvPredicateAtMost)), FALSE, FALSE};
    case EvPredicateMasked:
      return {EvCompareMasked(P, PSize, K, KSize), FALSE, FALSE};
    case EvPredicateInList:
      return {EvCompareInList(P, PSize, K, KSize), FALSE, FALSE};
    case EvPredicatePatternListNoCase:
    case EvPredicatePatternList:
      return {EvMatchPatternList(K, KSize, P, PSize, static_cast<BOOLEAN>(type == EvPredicatePatternListNoCase)), FALSE,
              FALSE};
    case EvPredicateTokenUser:
    case EvPredicateTokenGroup:
      if (PSize != 16) return {FALSE, FALSE, FALSE};
      return {EvCheckTokenSid(P, K, KSize, static_cast<BOOLEAN>(type == EvPredicateTokenGroup)), FALSE, FALSE};
    case EvPredicateKnownNumber:
      return {EvIsKnownNumber(P, PSize), FALSE, FALSE};
    case EvPredicateStringNoCase:
    case EvPredicateString:
      return {EvCompareStrings(P, PSize, K, KSize, static_cast<BOOLEAN>(type == EvPredicateStringNoCase)), FALSE, FALSE};
    case EvPredicateInClientCollection:
    case EvPredicateInCollection:
      if (Slot == nullptr) return {FALSE, FALSE, TRUE};
      return {EvMatchSlot(Slot, P, PSize, AtDpcLevel), FALSE, FALSE};
    default:
      return {FALSE, FALSE, FALSE};
  }
}

void EvCopyPrefix(UCHAR* Destination, PULONG DestinationSize, const UCHAR* Source, ULONG Size) {
  *DestinationSize = Size;
  if (Source != nullptr) RtlCopyMemory(Destination, Source, Size < EV_EXPLAIN_VALUE_BYTES ? Size : EV_EXPLAIN_VALUE_BYTES);
}

// One predicate of a filter against the event: the steps of lookup, presence and comparison.
// Explanation, when given, receives the values and the outcome.
BOOLEAN EvCheckOnePredicate(const EvPredicate* Predicate, EvCollection* Slot, const EvEventParams* Event,
                            BOOLEAN AtDpcLevel, EvFilterExplanation* Explanation) {
  ULONG flags = Predicate->Flags;
  const UCHAR* constant = EvPredicateData(Predicate);
  ULONG constantSize = Predicate->Size;
  EvPredicateValue other;
  BOOLEAN haveOther = FALSE;
  BOOLEAN holds;

  if ((flags & EvPredicateCompareParam) != 0) {
    haveOther = TRUE;
    if (constantSize < sizeof(ULONG) || !EvLookupPredicateValue(Event, EvReadUlong(constant), AtDpcLevel, &other)) {
      if (constantSize >= sizeof(ULONG)) EvReleasePredicateValue(&other, AtDpcLevel);
      if (Explanation != nullptr) Explanation->Outcome = EvPredicateOtherParamAbsent;
      return FALSE;
    }
    constant = other.Data;
    constantSize = other.Size;
  }

  EvPredicateValue value;
  BOOLEAN present = EvLookupPredicateValue(Event, Predicate->ParameterId, AtDpcLevel, &value);
  if (Explanation != nullptr) {
    Explanation->ValuePresent = present;
    EvCopyPrefix(Explanation->Value, &Explanation->ValueSize, present ? value.Data : nullptr, present ? value.Size : 0);
    EvCopyPrefix(Explanation->Constant, &Explanation->ConstantSize, constant, constantSize);
  }

  BOOLEAN negate = static_cast<BOOLEAN>((flags & EvPredicateNegate) != 0);
  if (!present && (flags & EvPredicateRequired) != 0) {
    holds = FALSE;
    if (Explanation != nullptr) Explanation->Outcome = EvPredicateRequiredAbsent;
  } else if (Predicate->Type == EvPredicatePresent) {
    holds = static_cast<BOOLEAN>(present != negate);
    if (Explanation != nullptr) Explanation->Outcome = holds ? EvPredicateHeld : EvPredicatePresenceFailed;
  } else if (present) {
    EvComparison comparison = EvCompare(Predicate, Slot, value.Data, value.Size, constant, constantSize, AtDpcLevel);
    holds = static_cast<BOOLEAN>(comparison.Result != negate);
    if (Explanation != nullptr) {
      Explanation->UnsupportedHere = comparison.Unsupported;
      Explanation->NoCollection = comparison.NoCollection;
      Explanation->Outcome = holds ? EvPredicateHeld : negate ? EvPredicateNegatedComparison : EvPredicateComparisonFailed;
    }
  } else {
    holds = TRUE;
    if (Explanation != nullptr) Explanation->Outcome = EvPredicateHeld;
  }

  EvReleasePredicateValue(&value, AtDpcLevel);
  if (haveOther) EvReleasePredicateValue(&other, AtDpcLevel);
  return holds;
}

BOOLEAN EvIsInProcessList(EvCollection* List, ULONG ProcessId) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return EvMatchCollectionAtDpcLevel(List, &ProcessId, sizeof(ProcessId));
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  BOOLEAN found = EvMatchCollectionAtDpcLevel(List, &ProcessId, sizeof(ProcessId));
  KeLowerIrql(irql);
  return found;
}

EvFilterCheckStep EvCheckProcessLists(EvFilter* Filter, ULONG ProcessId) {
  if (Filter->InclusiveProcessList != nullptr && !EvIsInProcessList(Filter->InclusiveProcessList, ProcessId)) {
    return EvFilterCheckInclusiveList;
  }
  if (Filter->ExclusiveProcessList != nullptr && EvIsInProcessList(Filter->ExclusiveProcessList, ProcessId)) {
    return EvFilterCheckExclusiveList;
  }
  return EvFilterCheckMatched;
}

// The whole check, with an optional explanation.
BOOLEAN EvCheckFilterExplained(EvFilter* Filter, const EvEventParams* Event, BOOLEAN ProcessListsDone,
                               BOOLEAN AtDpcLevel, EvFilterExplanation* Explanation) {
  if (Filter->Schedule != nullptr) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (!EvScheduleHolds(Filter->Schedule, now.QuadPart)) {
      if (Explanation != nullptr) Explanation->Step = EvFilterCheckSchedule;
      return FALSE;
    }
  }
  if (!ProcessListsDone) {
    EvFilterCheckStep step = EvCheckProcessLists(Filter, Event->ProcessId);
    if (step != EvFilterCheckMatched) {
      if (Explanation != nullptr) {
        Explanation->Step = step;
        Explanation->ProcessId = Event->ProcessId;
      }
      return FALSE;
    }
  }
  ULONG offset = 0;
  for (ULONG index = 0; index < Filter->PredicateCount; ++index) {
    const EvPredicate* predicate = EvPredicateAt(Filter->Predicates, offset);
    EvCollection* slot = Filter->CollectionSlots != nullptr ? Filter->CollectionSlots[index] : nullptr;
    if (!EvCheckOnePredicate(predicate, slot, Event, AtDpcLevel, Explanation)) {
      if (Explanation != nullptr) {
        Explanation->Step = EvFilterCheckPredicate;
        Explanation->PredicateIndex = index;
        Explanation->ParameterId = predicate->ParameterId;
        Explanation->Type = predicate->Type;
        Explanation->Flags = predicate->Flags;
      }
      return FALSE;
    }
    offset += EV_PREDICATE_HEADER_SIZE + predicate->Size;
  }
  if (Explanation != nullptr) Explanation->Step = EvFilterCheckMatched;
  return TRUE;
}

// A SID of Size bytes whose own length (8 + 4 per sub-authority) is Size.
BOOLEAN EvIsSelfSizedSid(const UCHAR* Sid, ULONG Size) {
  if (Size < EV_SID_HEADER_SIZE) return FALSE;
  ULONG subAuthorities = Sid[1];
  return static_cast<BOOLEAN>(subAuthorities <= EV_SID_MAX_SUB_AUTHORITIES &&
                              EV_SID_HEADER_SIZE + 4 * subAuthorities == Size);
}

}  // namespace

BOOLEAN EvMatchWildcard(const WCHAR* Pattern, ULONG PatternLength, const WCHAR* String, ULONG StringLength,
                        BOOLEAN IgnoreCase, BOOLEAN PatternUpcased) {
  if (StringLength == 0) return static_cast<BOOLEAN>(PatternLength == 0);
  if (PatternLength == 0) return FALSE;
  EvWildcardSides sides{Pattern, PatternLength, String, StringLength, FALSE, IgnoreCase, PatternUpcased};
  sides.Backward = static_cast<BOOLEAN>(EvCharAt(Pattern, PatternLength, FALSE, PatternLength - 1) != OX_W('*'));

  // Every run of '*' that does not end the pattern saves a resume point while the match passes
  // it, and no more than eight can be saved: a ninth such run can never be passed.
  ULONG runs = 0;
  for (ULONG i = 0; i < PatternLength; ++i) {
    if (sides.P(i) != OX_W('*') || (i > 0 && sides.P(i - 1) == OX_W('*'))) continue;
    ULONG end = i;
    while (end < PatternLength && sides.P(end) == OX_W('*')) ++end;
    if (end < PatternLength) ++runs;
  }
  if (runs > EV_WILDCARD_MAX_PAIRS) return FALSE;

  // Only the latest resume point needs retrying: moving an earlier '*' further can only leave
  // less of the string to the part after the latest one.
  ULONG p = 0;
  ULONG s = 0;
  BOOLEAN haveStar = FALSE;
  ULONG starPattern = 0;
  ULONG starString = 0;
  for (;;) {
    if (p < PatternLength && sides.P(p) == OX_W('*')) {
      while (p < PatternLength && sides.P(p) == OX_W('*')) ++p;
      if (p == PatternLength) return TRUE;
      haveStar = TRUE;
      starPattern = p;
      starString = s;
      continue;
    }
    if (p == PatternLength && s == StringLength) return TRUE;
    if (p < PatternLength && s < StringLength && sides.Same(sides.P(p), sides.S(s))) {
      ++p;
      ++s;
      continue;
    }
    if (!haveStar || starString >= StringLength) return FALSE;
    ++starString;
    p = starPattern;
    s = starString;
  }
}

BOOLEAN EvScheduleHolds(const EvFilterSchedule* Schedule, LONG64 Now) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(Schedule);
  // System time counts from a Monday (1601-01-01); day 0 of a schedule is Sunday.
  ULONG64 minutes = static_cast<ULONG64>(Now) / EV_TICKS_PER_MINUTE;
  ULONG day = static_cast<ULONG>((minutes / (24 * 60) + 1) % 7);
  ULONG hour = static_cast<ULONG>((minutes / 60) % 24);
  ULONG minuteOfWeek = (day * 24 + hour) * 60 + static_cast<ULONG>(minutes % 60);
  if (Schedule->Kind == EV_SCHEDULE_HOUR_MAP) {
    UCHAR byte = bytes[sizeof(EvFilterSchedule) + 3 * day + hour / 8];
    return static_cast<BOOLEAN>((byte >> (hour % 8)) & 1);
  }
  if (Schedule->Kind == EV_SCHEDULE_INTERVALS) {
    ULONG count = EvReadUlong(bytes + sizeof(EvFilterSchedule));
    for (ULONG i = 0; i < count; ++i) {
      const UCHAR* pair = bytes + EV_SCHEDULE_INTERVALS_OFFSET + 8 * static_cast<SIZE_T>(i);
      if (EvReadUlong(pair) <= minuteOfWeek && minuteOfWeek < EvReadUlong(pair + 4)) return TRUE;
    }
    return FALSE;
  }
  return TRUE;
}

BOOLEAN EvCheckScheduleBlock(const UCHAR* Schedule, ULONG Size) {
  if (Size < sizeof(EvFilterSchedule)) return FALSE;
  ULONG kind = EvReadUlong(Schedule + 4);
  if (kind == EV_SCHEDULE_HOUR_MAP) return static_cast<BOOLEAN>(Size >= EV_SCHEDULE_HOUR_MAP_SIZE);
  if (kind == EV_SCHEDULE_INTERVALS) {
    if (Size < sizeof(EvFilterSchedule) + sizeof(ULONG)) return FALSE;
    ULONG64 needed = EV_SCHEDULE_INTERVALS_OFFSET + 8ULL * EvReadUlong(Schedule + sizeof(EvFilterSchedule));
    return static_cast<BOOLEAN>(Size >= needed);
  }
  return TRUE;
}

BOOLEAN EvCheckFilter(EvFilter* Filter, const EvEventParams* Event, BOOLEAN ProcessListsDone, BOOLEAN AtDpcLevel) {
  OX_OBSERVE(OxObserveFilterCheckBegin, Filter, Event, 0);
  BOOLEAN matched = EvCheckFilterExplained(Filter, Event, ProcessListsDone, AtDpcLevel, nullptr);
  OX_OBSERVE(OxObserveFilterCheckEnd, Filter, Event, matched);
  return matched;
}

BOOLEAN EvExplainFilter(EvFilter* Filter, const EvEventParams* Event, BOOLEAN AtDpcLevel,
                        EvFilterExplanation* Explanation) {
  RtlZeroMemory(Explanation, sizeof(*Explanation));
  return EvCheckFilterExplained(Filter, Event, FALSE, AtDpcLevel, Explanation);
}

BOOLEAN EvCheckProcessListsFilter(EvFilter* Filter, ULONG ProcessId) {
  return static_cast<BOOLEAN>(EvCheckProcessLists(Filter, ProcessId) == EvFilterCheckMatched);
}

BOOLEAN EvEvaluatePredicateWithValue(const EvPredicate* Predicate, EvCollection* Slot, const UCHAR* Value, ULONG Size,
                                     BOOLEAN AtDpcLevel) {
  EvComparison comparison =
      EvCompare(Predicate, Slot, Value, Size, EvPredicateData(Predicate), Predicate->Size, AtDpcLevel);
  return static_cast<BOOLEAN>(comparison.Result != ((Predicate->Flags & EvPredicateNegate) != 0));
}

NTSTATUS EvMeasurePredicateArray(const UCHAR* Array, ULONG Count, ULONG64 Length, PULONG Size, PULONG FilterFlags) {
  ULONG64 offset = 0;
  ULONG flags = 0;
  for (ULONG index = 0; index < Count; ++index) {
    if (Length - offset < EV_PREDICATE_HEADER_SIZE) return STATUS_INVALID_PARAMETER;
    const EvPredicate* predicate = reinterpret_cast<const EvPredicate*>(Array + offset);
    offset += EV_PREDICATE_HEADER_SIZE;
    if (Length - offset < predicate->Size) return STATUS_INVALID_PARAMETER;
    offset += predicate->Size;
    if ((predicate->Flags & EvPredicateReport) != 0) flags |= EvFilterReportsValues;
    if (predicate->Type == EvPredicateInClientCollection || predicate->Type == EvPredicateInCollection) {
      flags |= EvFilterHasCollections;
    }
  }
  // A bounded array must be filled exactly; any array must stay below 4 GiB.
  if (Length != EV_PREDICATES_UNBOUNDED && offset != Length) return STATUS_INVALID_PARAMETER;
  if (offset >= EV_PREDICATES_UNBOUNDED) return STATUS_INVALID_PARAMETER;
  *Size = static_cast<ULONG>(offset);
  *FilterFlags = flags;
  return STATUS_SUCCESS;
}

NTSTATUS EvAdjustPredicateArray(EvClient* Client, PUCHAR Array, ULONG Count, ULONG Size, EvCollection** Slots) {
  ULONG offset = 0;
  for (ULONG index = 0; index < Count; ++index) {
    PUCHAR entry = Array + offset;
    EvPredicate header;
    RtlCopyMemory(&header, entry, sizeof(header));
    const UCHAR* data = entry + EV_PREDICATE_HEADER_SIZE;
    offset += EV_PREDICATE_HEADER_SIZE + header.Size;

    if (header.Type == EvPredicateEqualParam) {
      header.Flags |= EvPredicateCompareParam;
      header.Type = EvPredicateEqual;
    }
    // The other parameter's id is the first four bytes of the data.
    if ((header.Flags & EvPredicateCompareParam) != 0 && header.Size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;

    switch (header.Type) {
      case EvPredicateTokenUser:
      case EvPredicateTokenGroup:
        if (!EvIsSelfSizedSid(data, header.Size)) return STATUS_INVALID_PARAMETER;
        header.ParameterId = EV_PARAM_PROCESS_AND_THREAD_ID;
        break;
      case EvPredicateWildcardNoCase: {
        if (header.Size % sizeof(WCHAR) != 0) return STATUS_INVALID_PARAMETER;
        header.Flags |= EvPredicateUpcasedPattern;
        PUCHAR chars = entry + EV_PREDICATE_HEADER_SIZE;
        for (ULONG i = 0; i < header.Size; i += sizeof(WCHAR)) {
          WCHAR c;
          RtlCopyMemory(&c, chars + i, sizeof(c));
          c = RtlUpcaseUnicodeChar(c);
          RtlCopyMemory(chars + i, &c, sizeof(c));
        }
        break;
      }
      case EvPredicateInClientCollection: {
        if (header.Size != sizeof(ULONG) || Slots == nullptr) return STATUS_INVALID_PARAMETER;
        NTSTATUS status = EvOpenCollectionClient(Client, EvReadUlong(data), EvCollectionAnyType, &Slots[index]);
        if (!NT_SUCCESS(status)) return status;
        break;
      }
      case EvPredicateInCollection: {
        if (header.Size != sizeof(GUID) || Slots == nullptr) return STATUS_INVALID_PARAMETER;
        GUID id;
        RtlCopyMemory(&id, data, sizeof(id));
        NTSTATUS status = EvOpenCollection(&id, EvCollectionAnyType, &Slots[index]);
        if (!NT_SUCCESS(status)) return status;
        break;
      }
      case EvPredicateMasked:
        if (header.Size % 2 != 0) return STATUS_INVALID_PARAMETER;
        break;
      default:
        break;
    }
    RtlCopyMemory(entry, &header, sizeof(header));
  }
  return offset == Size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

OX_API ULONG EvCalcFilterPredicateSize(ULONG Count, const VOID* FirstPredicate) {
  // In 32 bits, as the saved form records it; attached arrays are below 4 GiB.
  const auto* array = static_cast<const UCHAR*>(FirstPredicate);
  ULONG size = 0;
  for (ULONG index = 0; index < Count; ++index) size += EV_PREDICATE_HEADER_SIZE + EvPredicateAt(array, size)->Size;
  return size;
}

OX_API BOOLEAN EvCheckPredicate(EvFilter* Filter, const EvEventParams* Event) {
  return EvCheckFilter(Filter, Event, FALSE, FALSE);
}

OX_API BOOLEAN EvCheckPredicateAtDpcLevel(EvFilter* Filter, const EvEventParams* Event) {
  return EvCheckFilter(Filter, Event, FALSE, TRUE);
}
