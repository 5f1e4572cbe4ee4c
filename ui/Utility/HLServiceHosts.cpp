/*
 * Creates the one instance on first use and never destroys it.
 */
#include "ui/Utility/HLServiceHosts.h"

namespace talvo {

HLServiceHosts& HLServiceHosts::Get() {
  static HLServiceHosts* hosts = new HLServiceHosts;
  return *hosts;
}

}  // namespace talvo
