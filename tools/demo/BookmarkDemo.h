#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace talvo_demo {

// Notes the app's documents and caches directories under the data root the
// run starts with when the user named it (TALVO_HOME; later runs find them
// again there), before the run moves its own work to a directory of its own.
void RememberAppDirectories();

// The app's documents directory: the remembered one, else the run's own.
// Main thread.
const std::string& AppDocumentsDirectory();

// A Windows icon file (16 x 16, 32-bit, with its AND mask) for the bundled
// page server's "/favicon.ico".
const std::string& DemoFavicon();

// What the bundled configuration server pushes (its settings' lines): two
// bookmarks, an ad bookmark whose icon the app portal at portal
// ("host:port", https) serves, and one app of that portal.
std::string PushedSettings(const std::string& portal);
// What the bundled app portal serves: path and body (its icons, the pushed
// ad's icon, the pushed app's product record and icon).
std::vector<std::pair<std::string, std::string>> PortalFiles(const std::string& portal);

// The app's browsing data around the run's page, as the app's add-bookmark
// action does it: asks the site-icon cache for the page's icon (one fetch of
// "/favicon.ico" from the page server, counted in iconRequests), bookmarks
// the page through the bookmark manager and prints the tree with icon
// sizes, all under the remembered directories. A later run finds the
// bookmark in the documents file and its icon in the caches without a
// request. Before printing it applies the configuration server's pushes
// and prints the app tree too. Main thread; false when a step failed.
bool RunBookmarkDemo(int pagePort, const std::atomic<int>& iconRequests);

}  // namespace talvo_demo
