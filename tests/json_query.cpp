#include "tests/json_query.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/service_process.h"

namespace tavrix::testing {

std::vector<std::string> JsonQueries(const std::string& scratchDir,
                                     const std::vector<std::pair<std::string, std::string>>& queries) {
  // One text file and one expression file per query; one answer line each.
  std::vector<std::string> files;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string stem = scratchDir + "/json-query-" + std::to_string(i);
    std::ofstream(stem + ".json", std::ios::binary) << queries[i].first;
    std::ofstream(stem + ".expr", std::ios::binary) << queries[i].second;
    files.push_back(stem);
  }
  static const std::string kProgram =
      "import json,sys\n"
      "for stem in sys.argv[1:]:\n"
      "  try:\n"
      "    o = json.loads(open(stem + '.json').read())\n"
      "  except ValueError as e:\n"
      "    print('not JSON: ' + str(e).replace('\\n', ' ')); continue\n"
      "  try:\n"
      "    print(repr(eval(open(stem + '.expr').read())).replace('\\n', ' '))\n"
      "  except Exception as e:\n"
      "    print('expression failed: ' + repr(e))\n";
  const std::string output = scratchDir + "/json-query.out";
  std::string command = "python3 -c " + ShellWord(kProgram);
  for (const std::string& stem : files) command += " " + ShellWord(stem);
  command += " > " + ShellWord(output) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string text = ReadAll(output);
  std::remove(output.c_str());
  for (const std::string& stem : files) {
    std::remove((stem + ".json").c_str());
    std::remove((stem + ".expr").c_str());
  }
  std::vector<std::string> answers;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    answers.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    from = end == std::string::npos ? text.size() : end + 1;
  }
  if (status != 0 || answers.size() != queries.size()) {
    return std::vector<std::string>(queries.size(), "python3 failed (" + std::to_string(status) + "): " + text);
  }
  return answers;
}

std::string JsonQuery(const std::string& scratchDir, const std::string& text, const std::string& expression) {
  return JsonQueries(scratchDir, {{text, expression}})[0];
}

}  // namespace tavrix::testing
