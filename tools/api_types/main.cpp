// quillon_api_types: prints the TypeScript types of the console's API answers.
//   quillon_api_types               the file on stdout
//   quillon_api_types --write FILE  writes FILE (the api_types_update target)
//   quillon_api_types --check FILE  fails when FILE is not what it would write (a ctest test)
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/api_types/ts_writer.hpp"

namespace {

constexpr std::string_view kRefresh = "cmake --build build --target api_types_update";

int Usage() {
  std::cerr << "usage: quillon_api_types [--write FILE | --check FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  try {
    tools::api_types::TsFile file;
    tools::api_types::AddConsoleAnswers(file);
    text = file.Text();
  } catch (const std::exception& e) {
    std::cerr << "quillon_api_types: " << e.what() << "\n";
    return 1;
  }
  if (argc == 1) {
    std::cout << text;
    return std::cout.good() ? 0 : 1;
  }
  if (argc != 3) return Usage();
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  if (mode == "--write") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "quillon_api_types: cannot write " << path << "\n";
      return 1;
    }
    return 0;
  }
  if (mode == "--check") {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream had;
    had << in.rdbuf();
    if (in && had.str() == text) return 0;
    std::cerr << path << " is not what the server's record descriptions give"
              << (in ? "" : " (it cannot be read)") << ".\nRefresh it with:  " << kRefresh
              << "\nand commit the result.\n";
    return 1;
  }
  return Usage();
}
