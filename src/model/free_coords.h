// The parameters that EM re-estimates, as coordinates without bounds.
//
// An accelerated EM steps from an iterate along the differences of the EM
// updates that follow it, and so lands on points that no M-step produced.
// Taken in these coordinates, every such point is again a valid parameter
// set: a probability row is the normalised exponential of its log weights,
// a drift parameter or a constant outlier rate the logistic of its logit, a
// standard deviation the exponential of its log. The rx coefficient is taken
// as it is (the extrapolation holds it within the range the M-step accepts),
// and so are the intercept and slope of the logistic outlier model, which
// already live on the logit scale.
//
// Only what the mode codes free is a coordinate: a fixed parameter is not in
// the vector and keeps its value. The layout depends on the modes, the sizes
// and the level categories alone, so every iterate of one EM run has the
// same one.
#pragma once

#include <cstddef>
#include <vector>

class Params;

// What a coordinate stands for.
enum class CoordKind : unsigned char {
  kRho,       // the rx coefficient of a level group, as it is
  kLogSigma,  // the log of the standard deviation of a level group
  kLogit,     // the logit of a constant outlier rate or a drift parameter
  kLogistic,  // the intercept or the slope of the logistic outlier model, as it is
  kLogWeight  // the log of one entry of a move row or a regime switch row
};

class FreeCoords {
 public:
  // The layout of `p` from its mode codes, sizes and level categories.
  explicit FreeCoords(const Params& p);

  std::size_t size() const { return _kinds.size(); }
  CoordKind kind(std::size_t i) const { return _kinds[i]; }

  // The coordinates of `p` (a set of this layout). A probability of 0 or 1
  // has an infinite log or logit.
  std::vector<double> encode(const Params& p) const;

  // The information of each coordinate about the data, from the
  // parameters of `p` and the statistics of its last E-step: the expected
  // count of events that inform it (positions of a level group, moves of a
  // regime, drifts, switches, rows of an outlier bin) times the variance of
  // the coordinate's effect, as in the diagonal of the Fisher information
  // of the complete data. A parameter the data does not inform (a drift
  // parameter of a regime that never drifts, the slope of the outlier model
  // when every |rx| is 0) has weight 0.
  std::vector<double> weights(const Params& p) const;

  // Writes the parameters that `u` holds into `p`, group by group (a level
  // group, the outlier model, a move row, a pair of drift parameters, a
  // switch row). A group whose coordinates are those `p` encodes to keeps
  // its values to the bit, and so does one with a coordinate that is not a
  // number. A row is divided by its sum unless it sums to one within the
  // rounding of its floats already (dividing again would only move its last
  // bits); then the move floors and the drift cap are applied as the M-step
  // applies them, without its report, and the outlier table is refilled.
  // Decoding what encode gave back is thus the set itself.
  void decode(const std::vector<double>& u, Params& p) const;

 private:
  // One group of coordinates: `count` of them from `first`, standing for
  // the levels [a, b) or for regime a.
  enum class What : unsigned char { kRho, kSigma, kRate, kLogistic, kMoves, kDrift, kSwitch };
  struct Group {
    What what;
    std::size_t first;
    int count, a, b;
  };
  void add(What what, CoordKind kind, int count, int a, int b);
  void encode_group(const Group& g, const Params& p, double* u) const;
  bool decode_group(const Group& g, const double* u, Params& p) const;

  std::vector<Group> _groups;
  std::vector<CoordKind> _kinds;  // per coordinate
};
