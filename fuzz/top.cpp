// top's summary as a machine prints it: parsed, or refused with PlainTextError / BizError.
#include "base/biz/biz_error.hpp"
#include "base/utils/assert/assert.hpp"
#include "fuzz_util.hpp"
#include "server/machine/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  try {
    auto top = server::machine::ParseTop(fuzz::AsText(data, size));
    fuzz::Check(top.TotalMem >= 0 && top.FreeMem >= 0 && top.TotalSwap >= 0, "negative memory", fuzz::AsText(data, size));
  } catch (const base::utils::PlainTextError&) {
  } catch (const base::biz::BizError&) {
  }
  return 0;
}
