// Demonstration of the base runtime; replaced by the browser as it grows.
#include <cstdio>

#include "platform/foundation/RunLoop.h"

int main() {
  platform::RunLoop::Main().BindToCurrentThread();
  platform::RunLoop::Main().Post([] {
    printf("main loop: running\n");
    platform::RunLoop::Main().Quit();
  });
  platform::RunLoop::Main().Run();
  return 0;
}
