// The event parameter block: sizes, parameter lookup and origin completion.
#include "events/filtering/event_block.h"

OX_API ULONG EvCalcEventParamsSize(ULONG Count, const EvEventParam* FirstParam) {
  // The sum is taken in 32 bits, as callers size their copies with it.
  ULONG size = 0;
  const EvEventParam* param = FirstParam;
  for (ULONG index = 0; index < Count; ++index) {
    size += EV_EVENT_PARAM_HEADER_SIZE + param->Size;
    param = EvGetNextEventParam(param);
  }
  return size;
}

BOOLEAN EvLookupEventParam(const EvEventParams* Block, ULONG Id, PUCHAR* Data, PULONG Size) {
  const EvEventParam* param = EvGetFirstEventParam(Block);
  for (ULONG index = 0; index < Block->ParameterCount; ++index) {
    if (param->Id == Id) {
      *Data = EvGetEventParamData(param);
      *Size = param->Size;
      return TRUE;
    }
    param = EvGetNextEventParam(param);
  }
  *Data = nullptr;
  *Size = 0;
  return FALSE;
}

void EvFillEventOrigin(EvEventParams* Block, const EvOriginQueries* Queries) {
  if (Block->ThreadId == EV_EVENT_ID_NOT_SET && Block->ProcessId == EV_EVENT_ID_NOT_SET) {
    Block->ThreadId = Queries->CurrentThreadId();
    Block->ProcessId = Queries->CurrentProcessId();
  }
  if (Block->ProcessId == EV_EVENT_ID_NOT_SET && Block->ThreadId != EV_EVENT_ID_NOT_SET &&
      Block->ThreadId != EV_EVENT_ID_NONE) {
    Block->ProcessId = Queries->ProcessIdOfThread(Block->ThreadId);
  }
}
