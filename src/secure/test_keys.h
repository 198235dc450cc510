#pragma once

// Fixed keys for the secure library's tests, fuzz targets and benchmarks. Generated for this
// purpose only; they protect nothing.

#include <string_view>

namespace kestro::secure::testing {

// RSA 2048-bit, PKCS#8.
inline constexpr std::string_view kRsaKey1Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvAIBADANBgkqhkiG9w0BAQEFAASCBKYwggSiAgEAAoIBAQC24eVEMLzAMOQy\n"
    "UUaJS29uYGi4TfyhFOPwXDHf4Nt5+GZrARHLSkYFKH2HgIQM5xp72c4a/B5PJNV7\n"
    "sRlgFIsNPtYJNXol8d52EpD+nTqHoObicZNRMF7/PbEr4NgppeMaDKeL2YGmn7R3\n"
    "QPUkczV6A1btXg3ribxJxpm2EU4F7MbCtSfv3w28d0U4RSgqDXMZR9uzT4UmCzXq\n"
    "WkQ+BQH6XUrlZZslI74SwfydkBRTegIqtV1wzNWQtaL4xs5kJXlBDxB83/l2r0xH\n"
    "150png09dfYGx9YcupE8K15KFpWEnqMe9xVlGx9DYKerhnVZrpJDP0dFwUFXINpx\n"
    "vnIChxyVAgMBAAECggEAA4vKRQH36vcXuaULS9a3XKnIZgh3FU2BJPQ4sFldEBah\n"
    "r8H3zRwN0wRHuNSkWtaxVATzYuEQGmNBs3IJ5qvHTXSyNEAB9BHmSR5PiuxUCfSz\n"
    "/WCL5XddZDAXSx1DO72Ac40aw5KuWaN/nY9YIYKNXyYI7bXU6cQEL18HNHlN7L3z\n"
    "38uA9+AJuQk0UNB/VzzbdtgVtB+2ToyU2CJaal0YEdZsWN2u3wZbBJDzhi/xlNMF\n"
    "O380LQ39W9hjIlfTW51il3E44GxBncvh99aDnXqbUOqmISkC8ztjgjq9Fu9Zv/xZ\n"
    "ZrbHmU3TvXNs4EB4BKDVQ81mqZJFgn0BYduy4SFQaQKBgQD2DKsHR/MjTj+gXYXk\n"
    "LBPRV9dX2RNmp4ksg4kQM7k/0mtbOt69O9wXk0ANftKx4zni+ItrZ02svFWh5GGa\n"
    "GXSI0lycrkFQwIEPwIzrWNmcxmHxrGX4IG/dVrHw02Bjsp+7wHTwuML1aotID8Hf\n"
    "vdRTbkI6zEACBJ1XjHeahP+tTQKBgQC+R0NwaA8M0HEWuT4M/2VR1ntVbNx97n1S\n"
    "8J+imIWW9SEXCve8LQYrLClTXecVBoQaDiqdoBoYsi2+wRn4a8gdiv0g1BUoUsMo\n"
    "5Hf7MnqlpRFJvh/4BmWmOVSyx6icBT8KNVMXNYz8g4i0PA6qcJ6vuH/Z3UoIOOAb\n"
    "OUR6JmkoaQKBgAtdTGz6qsU/sPqkNzHxwzyRFRYupZHBPTm8HZGNAgprmp/NGUqe\n"
    "QC0qlPPKnsqulxbfqfjc/Z5z2HSwyr1GXbaQGMz303Z6XbuvhhK8uNhf5Vg3QUJz\n"
    "pRcREQjximswbeZLHlub/Q0+zY4XhDnkV7E+z3pNwssVEXtgtomBiRmlAoGAW9Jz\n"
    "/uiYaqykBj06bndI46dHOUAhXzwZik7IGmTUArckUsReLJblpSvYfXyRKRpN4Wz4\n"
    "r7w1G7nQTX9OEw2gMnGCGbd+xki6GR+3rqb7fLgdkaKINt6Paxm7f9LN0QzPERQO\n"
    "luKmuKyY6bEZurJCQbYdLHuXYERiEYEfRHsIwBECgYBnjVkY5yOv/i6ngXjR/3po\n"
    "VNinmyZcF+ILy+zetgTxNzG1sy2j432H+C/hjr/1m9HqywxV5/VjWeQAMaQ6Rp4W\n"
    "rasBILyzmbsGcc0d3op/SlQ8StHUUrY13RNv7tEcpQmr4PbwHIHyQ6XbbgA9djdT\n"
    "Z097Xy2vZDWXSqwOcPvhfw==\n"
    "-----END PRIVATE KEY-----\n";

// A second RSA 2048-bit key, PKCS#8.
inline constexpr std::string_view kRsaKey2Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQCi+1VKfbl1kaAO\n"
    "toY0n5tR1oLoTAEbypOx4mTSpJQtRoIlwOcx9Enu2JGQiqDMpHH769kRXWT2qx26\n"
    "0sWqha/zJXh/5tFYfsM6Idf4gqEJBDSo4XgzHn5L7/5pqAE0QhEGCQ7LMkF0kxbI\n"
    "HPPV8kjPcScahb1O2tXM9ML7GXNLirYpbAsngg3QN2FUTxOwlXxQE9koh1GOe79a\n"
    "ESw/aTk2w7Tn9vDPNhhfJnrhwbXYuo8gr49hRIcXNfz9WmPrfjX+4fCEGTYDoOST\n"
    "ByU9ofIODA3ONvvnqia7U3X86s3iFuNKv0sud+W/WlD4WkD1PgJ8Y6KWrNm9O4/D\n"
    "qdOk+NV3AgMBAAECggEANPIE8SAKoYDfSChPTMUUxe8zs5cNPSP/+uea7Tr9z/95\n"
    "xB34fSfo5KiCETyXpCM/zCD/8T4v0FoiXFCgWhb347smfBZVp7P2Y+oeqOJ2weEV\n"
    "4k7sp16elLiwI06qpXlY4mcK4UPAM8icvAF7zOLaeFk/5MPRjc5VajGRLdVEuSMf\n"
    "sHFt6B2z0E+xYbMlsA+2dlOic6cheKb2/fgzZ1iOp3IxR/nvmeWP+Bykn0TCBjt9\n"
    "XpSz9/Mv+D6u05eKSV2+nKVHVGFCjk0JP4/g0OrKsVV9g6LaU66/q3JjsP0C6GUt\n"
    "xIHBbwP1aWQFVml01wOC38yxmvsuG2AguARpzVqBMQKBgQDZ6RRFvmv/r6JNGf9Y\n"
    "A0Pki9O9P3FeA8CY1q2edrOM4qStQbdULzUhe4bbgnYULi/3d1HtDZmPwQHFBmOz\n"
    "yaIsp5C1rHiaTLGdUlaqoPZwShtZXMC9L1WuabA/omFiTQgnexwMfjUFT9k7wxoC\n"
    "MRU9euWrVdQono0OFoj9pqDmYwKBgQC/eFbUOuSckYWMEgwdeBsXg3xXj2mguGUD\n"
    "AYLAs21JP08L875IPVdlyEXKkKawX0Y58T80p/5FuAC3lrERbEpTJG5mwnURjyms\n"
    "oqzFWKP10tksxSXBAqDCv2t6OhxJrjYr+ovrD7fq1R4Qoi7FSjQMwHga5cm+lJ1J\n"
    "U/1XjCfm3QKBgDpyY7eZLYp050la0bwflBQ21OILpDKdOwlDe2nnWJ1PJPA7khqI\n"
    "Vu3WHgO+aEFdagwr+tNkNG30TK812YQdbtwfTZcM3YQ1UeZqcUhux+qyVceQMzoK\n"
    "+iY/vsAyo4AkPS2pvYo0R7BXDGMVH2K7G4FT90oPSUpjzF2c+b1e9gUVAoGBAIF3\n"
    "Q275638avux5f4ulnNwHYlpqdIfiZxrjOKBIMstmbXKte6qpH6GJC/fuW2fC5F9l\n"
    "itF2Dm7h/kolMNGRIaiaZ7RAJJyc6xb6YEyIpUUhLwwgumiJ+F32xRu+k0YW8DZI\n"
    "kbd9x2SYel3Q7EMm6477zbqSShn9r2TXz+QUtx5ZAoGBAIhN6SsNzywKnmbwlIUi\n"
    "suHKagmcmBc+rXdG8dWC5Cj25p1GWm3zmPeLGQKovsG3wyllQLbBr+HBKrmsliML\n"
    "naz97Egpz/h81L16yc8i/K+KPkw0iIUJJpa/2OZm4jl40TLP+HsuQztyyAUFRiwZ\n"
    "8NhaA8MpcBiCgplBdjigV7Ib\n"
    "-----END PRIVATE KEY-----\n";

// The second key in the PKCS#1 ("RSA PRIVATE KEY") form, which is not accepted.
inline constexpr std::string_view kRsaKey2Pkcs1Pem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEpAIBAAKCAQEAovtVSn25dZGgDraGNJ+bUdaC6EwBG8qTseJk0qSULUaCJcDn\n"
    "MfRJ7tiRkIqgzKRx++vZEV1k9qsdutLFqoWv8yV4f+bRWH7DOiHX+IKhCQQ0qOF4\n"
    "Mx5+S+/+aagBNEIRBgkOyzJBdJMWyBzz1fJIz3EnGoW9TtrVzPTC+xlzS4q2KWwL\n"
    "J4IN0DdhVE8TsJV8UBPZKIdRjnu/WhEsP2k5NsO05/bwzzYYXyZ64cG12LqPIK+P\n"
    "YUSHFzX8/Vpj6341/uHwhBk2A6DkkwclPaHyDgwNzjb756omu1N1/OrN4hbjSr9L\n"
    "Lnflv1pQ+FpA9T4CfGOilqzZvTuPw6nTpPjVdwIDAQABAoIBADTyBPEgCqGA30go\n"
    "T0zFFMXvM7OXDT0j//rnmu06/c//ecQd+H0n6OSoghE8l6QjP8wg//E+L9BaIlxQ\n"
    "oFoW9+O7JnwWVaez9mPqHqjidsHhFeJO7KdenpS4sCNOqqV5WOJnCuFDwDPInLwB\n"
    "e8zi2nhZP+TD0Y3OVWoxkS3VRLkjH7Bxbegds9BPsWGzJbAPtnZTonOnIXim9v34\n"
    "M2dYjqdyMUf575nlj/gcpJ9EwgY7fV6Us/fzL/g+rtOXikldvpylR1RhQo5NCT+P\n"
    "4NDqyrFVfYOi2lOuv6tyY7D9AuhlLcSBwW8D9WlkBVZpdNcDgt/MsZr7LhtgILgE\n"
    "ac1agTECgYEA2ekURb5r/6+iTRn/WAND5IvTvT9xXgPAmNatnnazjOKkrUG3VC81\n"
    "IXuG24J2FC4v93dR7Q2Zj8EBxQZjs8miLKeQtax4mkyxnVJWqqD2cEobWVzAvS9V\n"
    "rmmwP6JhYk0IJ3scDH41BU/ZO8MaAjEVPXrlq1XUKJ6NDhaI/aag5mMCgYEAv3hW\n"
    "1DrknJGFjBIMHXgbF4N8V49poLhlAwGCwLNtST9PC/O+SD1XZchFypCmsF9GOfE/\n"
    "NKf+RbgAt5axEWxKUyRuZsJ1EY8prKKsxVij9dLZLMUlwQKgwr9rejocSa42K/qL\n"
    "6w+36tUeEKIuxUo0DMB4GuXJvpSdSVP9V4wn5t0CgYA6cmO3mS2KdOdJWtG8H5QU\n"
    "NtTiC6QynTsJQ3tp51idTyTwO5IaiFbt1h4DvmhBXWoMK/rTZDRt9EyvNdmEHW7c\n"
    "H02XDN2ENVHmanFIbsfqslXHkDM6CvomP77AMqOAJD0tqb2KNEewVwxjFR9iuxuB\n"
    "U/dKD0lKY8xdnPm9XvYFFQKBgQCBd0Nu+et/Gr7seX+LpZzcB2JaanSH4mca4zig\n"
    "SDLLZm1yrXuqqR+hiQv37ltnwuRfZYrRdg5u4f5KJTDRkSGomme0QCScnOsW+mBM\n"
    "iKVFIS8MILpoifhd9sUbvpNGFvA2SJG3fcdkmHpd0OxDJuuO+826kkoZ/a9k18/k\n"
    "FLceWQKBgQCITekrDc8sCp5m8JSFIrLhymoJnJgXPq13RvHVguQo9uadRlpt85j3\n"
    "ixkCqL7Bt8MpZUC2wa/hwSq5rJYjC52s/exIKc/4fNS9esnPIvyvij5MNIiFCSaW\n"
    "v9jmZuI5eNEyz/h7LkM7csgFBUYsGfDYWgPDKXAYgoKZQXY4oFeyGw==\n"
    "-----END RSA PRIVATE KEY-----\n";

// An EC P-256 key, PKCS#8: well-formed but not RSA.
inline constexpr std::string_view kEcKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1GmtRnLERS3Bv8RZ\n"
    "VQSwLaFUY+2ZMGdLjKflCuZeBKWhRANCAAQtt4SuX+sY4i9XcOzybXECMzXKpFGB\n"
    "xSJry4p8gz45JlnWg+nPMeI+9obiwVA6sSBHJb75w0OcLdYzadxuCjc3\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace kestro::secure::testing
