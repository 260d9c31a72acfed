// Viterbi decoding of every record after estimation, over the workers of the
// window buffers.
#pragma once

#include <vector>

class Data;
class FbVar;
class Params;

// ---- decode.cpp

// Runs Data::VIT on every record with the final parameters `P`. With one
// thread the records are decoded one after the other in `fbvar`. With more,
// records are decoded side by side: inside a record the windows stay
// sequential (each starts from the state the previous one decoded), but the
// emission and floored log-emission tables of its coming windows, which do
// not depend on that state, are formed ahead by the other workers. Either
// way every record gets the same decoded path. Estimation is over: the
// forward-backward buffers are handed back first.
void decode_records(std::vector<Data>& records, Params& P, FbVar& fbvar);
