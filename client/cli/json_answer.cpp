#include "client/cli/json_answer.h"

#include <cstdio>
#include <mutex>

#include "client/cli/cli.h"
#include "protocol/json_text.h"

namespace tavrix::cli {
namespace {

// Several cards report from their own threads.
std::mutex g_mutex;
bool g_on = false;
bool g_answered = false;
std::string g_reason;

const char* ErrorName(int exitCode) {
  switch (exitCode) {
    case kExitUsage: return "usage";
    case kExitNoConnection: return "no connection";
    case kExitRecordsFailed: return "records failed";
    default: return "failed";
  }
}

const char* ResultText(int exitCode) {
  switch (exitCode) {
    case kExitDone: return "ok";
    case kExitUsage: return "usage error";
    case kExitRecordsFailed: return "records failed";
    default: return "failed";
  }
}

}  // namespace

void SetJsonAnswers(bool on) {
  const std::lock_guard lock(g_mutex);
  g_on = on;
}

bool JsonAnswers() {
  const std::lock_guard lock(g_mutex);
  return g_on;
}

void PrintJsonAnswer(const std::string& value) {
  const std::lock_guard lock(g_mutex);
  std::printf("%s\n", value.c_str());
  std::fflush(stdout);
  g_answered = true;
}

bool JsonAnswered() {
  const std::lock_guard lock(g_mutex);
  return g_answered;
}

void MarkAnswered() {
  const std::lock_guard lock(g_mutex);
  g_answered = true;
}

void NoteFailure(const std::string& reason) {
  const std::lock_guard lock(g_mutex);
  g_reason = reason;
}

std::string FallbackJsonAnswer(const std::string& command, int exitCode) {
  std::string reason;
  {
    const std::lock_guard lock(g_mutex);
    reason = g_reason;
  }
  if (reason.empty()) reason = "standard error says why";
  const std::string error = exitCode == kExitDone ? "null"
                                                  : "{\"code\":null,\"name\":" + JsonString(ErrorName(exitCode)) +
                                                        ",\"meaning\":" + JsonString(reason) + "}";
  return "{\"command\":" + (command.empty() ? std::string("null") : JsonString(command)) + ",\"result\":\"" +
         ResultText(exitCode) + "\",\"exit_code\":" + std::to_string(exitCode) + ",\"error\":" + error + "}";
}

void EnsureJsonAnswer(const std::string& command, int exitCode) {
  if (!JsonAnswers() || JsonAnswered()) return;
  PrintJsonAnswer(FallbackJsonAnswer(command, exitCode));
}

}  // namespace tavrix::cli
