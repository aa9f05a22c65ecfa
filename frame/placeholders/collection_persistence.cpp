// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "collections/collection.h"
#include "frame/modules.h"

NTSTATUS EvLoadPersistentCollections() { return STATUS_SUCCESS; }

// Records cannot be written yet: saving reports that rather than pretending to succeed.
NTSTATUS EvWriteCollectionRecord(EvCollection*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS EvDeleteCollectionRecord(const GUID*) { return STATUS_SUCCESS; }
