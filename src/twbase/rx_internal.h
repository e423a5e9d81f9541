// rx_internal.h — what the parts of Rx share: the constructors of expression trees.
#pragma once
#include <optional>
#include <vector>

#include "twbase/rx.h"

namespace Rx::internal {

TreeP mk(Kind k);
TreeP mkChars(CharSet cs);
TreeP mkList(Kind k, std::vector<TreeP> l);
TreeP mkRep(TreeP r, int min, std::optional<int> max);
TreeP mkByte(int c);
// r or the empty text.
TreeP mkOpt(TreeP r);

}  // namespace Rx::internal
