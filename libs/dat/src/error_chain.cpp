#include "quillmere_dat/error_chain.hpp"

namespace quillmere_dat {

ErrorChain ErrorChain::from(const DatError& err) {
  ErrorChain out{{err.message()}, err.kind()};
  for (auto& c : err.causes()) out.chain.push_back(std::move(c));
  return out;
}

ErrorChain ErrorChain::context(std::string message) && {
  chain.insert(chain.begin(), std::move(message));
  return std::move(*this);
}

}  // namespace quillmere_dat
