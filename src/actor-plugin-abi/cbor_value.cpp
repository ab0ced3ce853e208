#include "actor-plugin-abi/cbor_value.hpp"

namespace korvane::abi::codec {

CborTag::CborTag(std::uint64_t number, CborValue value)
    : number_(number), value_(std::make_unique<CborValue>(std::move(value))) {}
CborTag::CborTag(const CborTag& other) : number_(other.number_), value_(std::make_unique<CborValue>(*other.value_)) {}
CborTag& CborTag::operator=(const CborTag& other) {
  if (this != &other) *this = CborTag(other);
  return *this;
}
CborTag::~CborTag() = default;

bool operator==(const CborTag& a, const CborTag& b) { return a.number_ == b.number_ && *a.value_ == *b.value_; }

}  // namespace korvane::abi::codec
