#pragma once

#include "internal/tcms/record.hpp"

namespace morvane::api {

// The API's view of the status store: one operation, a copy of the latest record.
class Store {
 public:
  virtual tcms::SensorbusStsM Get() const = 0;

 protected:
  ~Store() = default;
};

// Lets any type with `SensorbusStsM Get() const` serve as the API's Store, so the
// writer side of the store stays out of reach here.
template <typename T>
class StoreRef final : public Store {
 public:
  explicit StoreRef(const T& s) : store(s) {}
  tcms::SensorbusStsM Get() const override { return store.Get(); }

 private:
  const T& store;
};

}  // namespace morvane::api
