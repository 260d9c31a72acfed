// The window buffers: one allocation for the whole run.
#include "fbvar.h"

#include "params.h"

FbVar::FbVar(const Params& params, int lwin) : _nS(params._nS), _nR(params._nR), _lwin(lwin) {
  // The cast makes the whole product std::size_t; multiplied as int, large window, regime and
  // level counts could overflow before the result reached n3.
  const std::size_t n3 = static_cast<std::size_t>(_lwin) * _nR * _nS;
  for (std::vector<float>* b : {&_pred, &_filt, &_filt_b, &_pred_b, &_post_b, &_post, &_vit, &_vit_b})
    b->assign(n3, 0.0f);
  for (std::vector<int>* b : {&_bpM, &_bpS, &_bpR}) b->assign(n3, 0);
  _emis.assign(static_cast<std::size_t>(_lwin) * _nS, 0.0f);
}
