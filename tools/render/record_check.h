// The renderer's record check is the front-end layer's: the user's words
// for the strategy and the layout go into its messages.
#pragma once

#include "common/record_check.h"

namespace render {

using ulo_front::check_pass_through;
using ulo_front::check_record;
using ulo_front::record_words;

}  // namespace render
