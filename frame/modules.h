// Start and stop routines of every module, in the order of the start table (frame/lifecycle.cpp).
// Each module defines its pair in its own source. Start routines run at PASSIVE_LEVEL from
// DllInitialize; stop routines from DllUnload. A start routine's failure leaves the library
// running without the module, so every stop routine must cope with a module that never started.
#pragma once

#include <oxkrnl/kernel.h>

NTSTATUS WqModuleStart();          // work queues
void WqModuleStop();
NTSTATUS TmngModuleStart();        // timing measurements
void TmngModuleStop();
NTSTATUS LstModuleStart();         // logon sessions
void LstModuleStop();
NTSTATUS FntModuleStart();         // file name references
void FntModuleStop();
NTSTATUS VolmgrModuleStart();      // volumes
void VolmgrModuleStop();
NTSTATUS EvCollectionModuleStart();  // collections
void EvCollectionModuleStop();
NTSTATUS HtbModuleStart();         // handle tables
void HtbModuleStop();
NTSTATUS PstModuleStart();         // processes and threads
void PstModuleStopFirst();         // stops notifications and filters
void PstModuleStopSecond();        // frees the tables, after the work queues stopped
NTSTATUS EvDeferredDeleteModuleStart();  // deferred deletion
void EvDeferredDeleteModuleStop();
NTSTATUS ComrModuleStart();        // component registry
void ComrModuleStop();
NTSTATUS EvQueuedIndicationModuleStart();  // queued filter indications
void EvQueuedIndicationModuleStop();
NTSTATUS EvClientQueueModuleStart();  // client queues
void EvClientQueueModuleStop();
NTSTATUS EvFilterModuleStart();    // filters
void EvFilterModuleStop();
NTSTATUS EvFilterRefModuleStart();  // filter references
void EvFilterRefModuleStop();
NTSTATUS EvClientModuleStart();    // clients
void EvClientModuleStop();
NTSTATUS EvIndicationModuleStart();  // filter indications
void EvIndicationModuleStop();
NTSTATUS EvDynamicFilterSetModuleStart();  // dynamic filter sets
void EvDynamicFilterSetModuleStop();
NTSTATUS EvFilterRegistryModuleStart();  // global filter registry
void EvFilterRegistryModuleStop();
NTSTATUS EvConnectionModuleStart();  // connections
void EvConnectionModuleStop();
NTSTATUS OpmgrModuleStart();       // options
void OpmgrModuleStop();
NTSTATUS MstModuleStart();         // media streams
void MstModuleStop();
NTSTATUS EvLoadPersistentCollections();  // restores saved collections
NTSTATUS EvLoadPersistentClients();      // restores saved clients and their permanent filters
