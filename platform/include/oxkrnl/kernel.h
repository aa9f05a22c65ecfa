// The kernel interface of the library: everything library code may ask of its OS.
//
// Library code includes this header and nothing else from the platform. A build for the target
// OS replaces it with one that includes the OS's own kernel headers.
#pragma once

#include <oxkrnl/annotations.h>
#include <oxkrnl/avl.h>
#include <oxkrnl/bugcheck.h>
#include <oxkrnl/callbacks.h>
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/intrinsics.h>
#include <oxkrnl/io.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/memory.h>
#include <oxkrnl/probe.h>
#include <oxkrnl/process.h>
#include <oxkrnl/registry.h>
#include <oxkrnl/rtl.h>
#include <oxkrnl/security.h>
#include <oxkrnl/sync.h>
#include <oxkrnl/system.h>
#include <oxkrnl/threads.h>
#include <oxkrnl/trace.h>
#include <oxkrnl/types.h>
