#pragma once

#include <string>

// Prints what the view kit's services answer before the session connects:
// the installation UUID from the secret store, the proxies for serverUrl
// (from the environment, or the PAC script in pacFile when given) and the
// memory and disk facts. Main thread.
void PrintServicesReport(const std::string& serverUrl, const std::string& pacFile);
