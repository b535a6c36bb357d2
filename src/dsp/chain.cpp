// chain.cpp - process_block: input; with proc_ch 1 or 2 the rear pair
// (ambience path 1, binaural azim 2); the front pair (path 0, azim 1);
// output; then the ramp. A network with recursive filters runs both paths
// in one pass before the two binaural calls, which gives the same words.
// Stage results are ignored; post_stage is never called.
#include "dsp/chain.h"

#include "core/say.h"
#include "dsp/ambience.h"
#include "dsp/ramp.h"

namespace ulo {

int32_t process_block(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames) {
    st->input_stage(st, in, frames);
    if (st->proc_ch != 0) {
        if (static_cast<uint32_t>(st->proc_ch) > 2) {
            ulo::sayf("[ulo_vs_process] proc_ch( % d) not support \n", st->proc_ch);
            return 1;
        }
        if (const ambience_both_fn both = ambience_both_paths(st->ambience_stage)) {
            // The rear pair's binaural stage reads and writes neither the
            // front pair nor its ring lines, so the front network may run
            // before it, in one pass with the rear one.
            both(st, frames);
            st->binaural_stage(st, out, 2, frames);
            st->binaural_stage(st, out, 1, frames);
        } else {
            st->ambience_stage(st, 1, frames);
            st->binaural_stage(st, out, 2, frames);
            st->ambience_stage(st, 0, frames);
            st->binaural_stage(st, out, 1, frames);
        }
    } else {
        st->ambience_stage(st, 0, frames);
        st->binaural_stage(st, out, 1, frames);
    }
    st->output_stage(st, in, out, frames);
    ramp_apply(st, out, frames);
    return 0;
}

}  // namespace ulo
