// A small, honest demonstration of the engine's base runtime. It is replaced
// by the browser as the rest of the system is built.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/BlockStream.h"
#include "base/FileSystem.h"
#include "base/MD5.h"
#include "base/PackValue.h"
#include "base/PlatformUtil.h"
#include "base/RunnableMethod.h"
#include "base/TaskRunner.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/RunLoop.h"

using namespace quorvex;

namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Runs on the main thread with what the worker encoded.
void ShowEncoded(std::string wire) {
  printf("main loop: worker encoded a tagged value into %zu bytes: %s\n", wire.size(),
         Hex(wire).c_str());
  BlockStream stream;
  stream.PushBack(wire.data(), static_cast<uint32_t>(wire.size()));
  BlockStream::Iterator it = stream.GetIterator();
  PackValue decoded;
  it >> decoded;
  if (it.HasParseError() || !decoded.IsArray()) {
    printf("main loop: decoding failed\n");
  } else {
    printf("main loop: decoded back an array of %u values: \"%s\", %d, %" PRId64 "\n",
           decoded.GetArraySize(), decoded.GetArray()[0].GetString().c_str(),
           decoded.GetArray()[1].GetInt32(),
           static_cast<int64_t>(decoded.GetArray()[2].GetInt64()));
  }

  FileSystem* fs = FileSystem::Instance();
  FileSystem::PathString dir = fs->GetSystemDirectory(FileSystem::kDocumentDirectory);
  FileSystem::PathString file = dir.Append("demo.txt");
  std::string content = "encoded: " + Hex(wire) + "\n";
  if (fs->SaveToFile(file, content)) {
    std::string back;
    fs->LoadFromFile(file, back);
    printf("main loop: saved %zu bytes to %s and read back %s (md5 %s)\n", content.size(),
           file.c_str(), back == content ? "the same text" : "DIFFERENT text",
           MD5String(back).c_str());
  } else {
    printf("main loop: could not save %s\n", file.c_str());
  }
  platform::RunLoop::Main().Quit();
}

// Runs on the named serial runner.
void EncodeOnWorker(std::string name) {
  PackValue value(std::vector<PackValue>{PackValue(name), PackValue(42), PackValue(-1LL)});
  BlockStream stream;
  stream << value;
  std::string wire;
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::StringWriter writer(wire);
  it.GetData(writer, stream.GetSize());
  TaskRunner::PostTaskInMainThread(FROM_HERE, NewRunnableFunction(&ShowEncoded, wire));
}

}  // namespace

int main() {
  platform::RunLoop::Main().BindToCurrentThread();
  printf("talvo: data root %s\n", platform::AppDataRoot().c_str());
  std::string uuid;
  GenerateUUIDInHexString(uuid);
  MemoryStatus memory = GetMemoryStatus();
  printf("talvo: generated id %s, physical memory %" PRIu64 " MiB, resident %" PRIu64 " KiB\n",
         uuid.c_str(), memory.physical >> 20, memory.processResident >> 10);

  SmartPointer<ThreadTaskRunner> worker = ThreadTaskRunner::Create("DemoWorker");
  worker->PostTask(FROM_HERE, NewRunnableFunction(&EncodeOnWorker, std::string("talvo")));
  platform::RunLoop::Main().Run();
  printf("talvo: done\n");
  return 0;
}
