// Placeholder until the dispatcher room is written.
#include <oxkrnl/threads.h>

#include <cstdio>
#include <cstdlib>

NTKERNELAPI void ExQueueWorkItem(PWORK_QUEUE_ITEM, WORK_QUEUE_TYPE) {
  std::fprintf(stderr, "ExQueueWorkItem: not available yet\n");
  std::abort();
}
