// A data file read over several workers, with the records, lines, warnings
// and refusals of the reader in sequence (data_pieces.cpp).
#pragma once

class ByteSource;
class Data;
class DataChecks;
class Workers;
struct ReadLimits;

// ---- data_pieces.cpp

// Reads the records of `in` (after its header) into the empty record `d`,
// its header and records shown to `checks`, over the workers of `crew`.
// False, with `d` and `checks` empty again, when the file must be read in
// sequence from its start instead: whatever that reader refuses, and files
// whose header or lines are longer than a stretch of pieces (4 per worker,
// at most 64, of `limits.piece` bytes each). Nothing is printed.
bool read_in_pieces(ByteSource& in, const ReadLimits& limits, Workers& crew, Data& d,
                    DataChecks& checks);
