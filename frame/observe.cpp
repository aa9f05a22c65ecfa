#include "frame/observe.h"

#if defined(OX_OBSERVABLE) && OX_OBSERVABLE
OxObserverRoutine* volatile gOxObserver = nullptr;
#endif
