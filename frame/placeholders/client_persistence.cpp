// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "events/delivery/client_persistence.h"
#include "frame/modules.h"

NTSTATUS EvLoadPersistentClients() { return STATUS_SUCCESS; }
NTSTATUS EvSaveOfflineQueueClient(EvClient*) { return STATUS_SUCCESS; }
