// Event delivery in scenarios: the clients' callbacks and queue settings, connections whose
// delivery callback answers by a script, and the "delivery" steps that send events through a
// named event-processing form, drive connections and clients, and advance the clock.
//
// The clients, filters and events themselves are those of the filter part (scenario_filters.h);
// this part reads the keys it adds to them ("callback", "completion", "queue", "flags" of clients;
// "timeout" and "permanentId" of filters) and the top-level "connections" and "delivery". Filters
// are registered with their clients and enabled through them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_value.h"
#include "scenario_filters.h"

namespace oxsim {

// Keys this part adds to the filter part's clients and filters.
const std::vector<std::string>& DeliveryClientKeys();
const std::vector<std::string>& DeliveryFilterKeys();

struct DeliveryScenario;

// Reads "connections", "delivery" and the added keys; null when the scenario has neither
// "connections" nor "delivery". ScenarioError for anything malformed.
std::shared_ptr<const DeliveryScenario> ReadDeliveryScenario(const JsonValue& scenario, const FilterScenario& filters);
// Makes the clients, filters and connections, runs the steps, releases everything and stores the
// outcome in report["delivery"]. Needs the library started.
void RunDeliveryScenario(const FilterScenario& filters, const DeliveryScenario& delivery, nlohmann::json* report);
// The text form of report["delivery"], or nothing when the report has none.
std::string RenderDeliveryReport(const nlohmann::json& report);

// Names of the bits of a verdict word, a result-flag word and a processing-flag word, joined by
// "|" ("no bits" for 0); bits without a name are written in hexadecimal.
std::string VerdictBits(uint32_t verdict);
std::string ResultBits(uint32_t resultFlags);
std::string ProcessingBits(uint32_t processingFlags);

}  // namespace oxsim
