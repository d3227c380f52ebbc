// Inside the SYS module: the adapter list as read from the platform, and the
// steps of SysNetAdapterInfoGet on it (tests feed them made-up lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/base/kel_types.h"

struct SysNetAdapter {
    std::string name;    // "eth0"
    unsigned index = 0;  // interface index
    bool loopback = false;
    int hardwareType = -1;      // ARPHRD_* or -1
    bool wireless = false;      // the interface reports wireless extensions
    std::uint32_t address = 0;  // first IPv4 address, host order
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;  // default gateway through it, 0 for none
    std::uint8_t hardware[32] = {};
    std::size_t hardwareLength = 0;
    std::string description;
};

// The interfaces with an IPv4 address, in index order; 150 or 115 when the
// platform list cannot be read.
KelErr SysNetAdaptersRead(std::vector<SysNetAdapter>* adapters);
// The adapter that carries the code (0 = ETH0) when codes are given in list
// order per prefix, loopback skipped; 151 when none does.
KelErr SysNetAdapterFind(const std::vector<SysNetAdapter>& adapters, std::uint32_t code,
                         SysNetAdapter* found);
// One kind of information of the adapter (the kinds of SysNetAdapterInfoGet).
KelErr SysNetAdapterInfoFrom(const SysNetAdapter& adapter, int kind, void* out, std::size_t size);
