// The Ev family of exported functions: events, filters, clients, verdicts and collections.
//
// Each group has its own header; this one gathers them for drivers that use the whole family.
#pragma once

#include "ev_client.h"
#include "ev_collection.h"
#include "ev_connection.h"
#include "ev_event.h"
#include "ev_filter.h"
#include "ev_object.h"
#include "ev_processing.h"
#include "ev_verdict.h"
