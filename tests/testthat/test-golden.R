# The routines' results to the last bit on fixed data (helper-golden.R), so
# that a change in the order of their arithmetic fails here. Each screening
# variant has its own values: the serial and threaded Gamma screenings take
# their logarithms differently and differ in the last bits by design. The
# values do not depend on the number of threads (CI runs this on one and on
# many).

golden <- list(
  "logistic_cpp maxiters 0" =
    list(
      coefficients = c("-0x1.9c8edf5dead7ap-2", "-0x1.3e906d0c05d1ep+1",
        "0x1.ba05b9a0e7a14p+1"),
      vcov = c("0x1.08d40e22542b8p-2", "0x1.60defeb2bb9dap-5",
        "-0x1.15417efa25b2bp-2", "0x1.60defeb2bb9dap-5",
        "0x1.021e603ba0f1p+0", "-0x1.f0a22417fe92p-3",
        "-0x1.15417efa25b2bp-2", "-0x1.f0a22417fe92p-3",
        "0x1.863640ee4805p+0"),
      se = c("0x1.0460731980a3p-1", "0x1.010ea111bd177p+0",
        "0x1.3c0f7e607f523p+0"),
      dev = "0x1.86359b5744df9p+4",
      iters = 1L),
  "logistic_cpp maxiters 1" =
    list(
      coefficients = c("-0x1.9c8edf5dead7ap-2", "-0x1.3e906d0c05d1ep+1",
        "0x1.ba05b9a0e7a14p+1"),
      vcov = c("0x1.08d40e22542b8p-2", "0x1.60defeb2bb9dap-5",
        "-0x1.15417efa25b2bp-2", "0x1.60defeb2bb9dap-5",
        "0x1.021e603ba0f1p+0", "-0x1.f0a22417fe92p-3",
        "-0x1.15417efa25b2bp-2", "-0x1.f0a22417fe92p-3",
        "0x1.863640ee4805p+0"),
      se = c("0x1.0460731980a3p-1", "0x1.010ea111bd177p+0",
        "0x1.3c0f7e607f523p+0"),
      dev = "0x1.86359b5744df9p+4",
      iters = 1L),
  "logistic_cpp maxiters 2" =
    list(
      coefficients = c("-0x1.4b96ccc3d5bbap-3", "-0x1.081d36ec3ab3cp+0",
        "0x1.6b6cdfb12aaffp+0"),
      vcov = c("0x1.a361062f53b6ep-2", "0x1.3f5cf923c8b9dp-3",
        "-0x1.230c04cc03a34p-1", "0x1.3f5cf923c8b9cp-3",
        "0x1.de1d9f3884e6cp+0", "-0x1.568d3325f6693p+0",
        "-0x1.230c04cc03a34p-1", "-0x1.568d3325f6694p+0",
        "0x1.c260f4713c62dp+1"),
      se = c("0x1.47a8f09d9b488p-1", "0x1.5dda8d125223dp+0",
        "0x1.e033b2c8fff42p+0"),
      dev = "0x1.7606ed7cc0d8fp+4",
      iters = 2L),
  "logistic_cpp maxiters 25" =
    list(
      coefficients = c("-0x1.d64dcbebaeef8p-3", "-0x1.68544970bc396p+0",
        "0x1.fd18f9ce0e877p+0"),
      vcov = c("0x1.3ee6f556c8535p-2", "0x1.2a87d7b3ab097p-4",
        "-0x1.7135110f424a1p-2", "0x1.2a87d7b3ab098p-4",
        "0x1.41d7a0264fa3p+0", "-0x1.1b5d708b7c442p-1",
        "-0x1.7135110f424a1p-2", "-0x1.1b5d708b7c442p-1",
        "0x1.0ff616a72a35p+1"),
      se = c("0x1.1db9ae8e62967p-1", "0x1.1f0a1714bd128p+0",
        "0x1.75278430501b6p+0"),
      dev = "0x1.7297b9657101cp+4",
      iters = 5L),
  "logistic_cpp 5000 x 4 maxiters 0" =
    "md5 6dad718e9e82da5069ab1600e636940c",
  "logistic_cpp 2600 x 70 maxiters 0" =
    "md5 0dfe3ba08e7c9d8408f699d282af83aa",
  "logistic_cpp 5000 x 4 maxiters 50" =
    "md5 8c06bb90ac4bd9df02addf238e60781d",
  "logistic_cpp 2600 x 70 maxiters 50" =
    "md5 3dc4c14bd29a35b8316009f81aafb038",
  "logis_new maxiters 0 serial" =
    c("0x1.af286bca1af28p-4", "-0x1.2fae863fe25f6p-3",
        "-0x1.f07c1f07c1f08p-1", "0x1.6d67d9bb2d858p+0",
        "0x1.94cc259096556p+4", "0x1.8dd6a74c3e753p+4"),
  "logis_new maxiters 1 serial" =
    c("0x1.af286bca1af28p-4", "-0x1.2fae863fe25f6p-3",
        "-0x1.f07c1f07c1f08p-1", "0x1.6d67d9bb2d858p+0",
        "0x1.94cc259096556p+4", "0x1.8dd6a74c3e753p+4"),
  "logis_new maxiters 2 serial" =
    c("0x1.c6c67b8418309p-4", "-0x1.39e07a5477025p-3",
        "-0x1.013b3726b4e2fp+0", "0x1.7f6c92e404346p+0",
        "0x1.94c6db4be3b9ep+4", "0x1.8dc98cbdaff86p+4"),
  "logis_new maxiters 25 serial" =
    c("0x1.c6e3051d6f262p-4", "-0x1.39ea949e445efp-3",
        "-0x1.0143e29d9248cp+0", "0x1.7f8b37f09da3ep+0",
        "0x1.94c6db4be3b9ep+4", "0x1.8dc98c96c101ep+4"),
  "logis_new 1001 x 5 maxiters 0 serial" =
    "md5 40c1f76a4cd914b563e50c844aefe93b",
  "logis_new 1001 x 5 maxiters 50 serial" =
    "md5 81d6b68f02405672df72e52d6d5f3452",
  "logis_new maxiters 0 threaded" =
    c("0x1.af286bca1af28p-4", "-0x1.2fae863fe25f6p-3",
        "-0x1.f07c1f07c1f08p-1", "0x1.6d67d9bb2d858p+0",
        "0x1.94cc259096556p+4", "0x1.8dd6a74c3e753p+4"),
  "logis_new maxiters 1 threaded" =
    c("0x1.af286bca1af28p-4", "-0x1.2fae863fe25f6p-3",
        "-0x1.f07c1f07c1f08p-1", "0x1.6d67d9bb2d858p+0",
        "0x1.94cc259096556p+4", "0x1.8dd6a74c3e753p+4"),
  "logis_new maxiters 2 threaded" =
    c("0x1.c6c67b8418309p-4", "-0x1.39e07a5477025p-3",
        "-0x1.013b3726b4e2fp+0", "0x1.7f6c92e404346p+0",
        "0x1.94c6db4be3b9ep+4", "0x1.8dc98cbdaff86p+4"),
  "logis_new maxiters 25 threaded" =
    c("0x1.c6e3051d6f262p-4", "-0x1.39ea949e445efp-3",
        "-0x1.0143e29d9248cp+0", "0x1.7f8b37f09da3ep+0",
        "0x1.94c6db4be3b9ep+4", "0x1.8dc98c96c101ep+4"),
  "logis_new 1001 x 5 maxiters 0 threaded" =
    "md5 40c1f76a4cd914b563e50c844aefe93b",
  "logis_new 1001 x 5 maxiters 50 threaded" =
    "md5 81d6b68f02405672df72e52d6d5f3452",
  "poisson_cpp maxiters 0" =
    list(
      coefficients = c("0x1.20790d3b64758p+0", "0x1.5c4650a22eb9bp-3",
        "0x1.204cc4ae78b1dp-5"),
      vcov = c("0x1.552283052b563p-6", "0x1.c68bb8e63b6fap-9",
        "-0x1.6524a39053457p-6", "0x1.c68bb8e63b6f8p-9",
        "0x1.4c7de86f858d1p-4", "-0x1.3fdd9513cb02cp-6",
        "-0x1.6524a39053456p-6", "-0x1.3fdd9513cb02cp-6",
        "0x1.f6a557fa88292p-4"),
      se = c("0x1.278471e5c1667p-3", "0x1.23bfeea450036p-2",
        "0x1.66b75bc34b1afp-2"),
      dev = "0x1.cf3461c1a8b78p+4",
      iters = 2L),
  "poisson_cpp maxiters 1" =
    list(
      coefficients = c("0x1.20790d3b64758p+0", "0x1.5c4650a22eb9bp-3",
        "0x1.204cc4ae78b1dp-5"),
      vcov = c("0x1.552283052b563p-6", "0x1.c68bb8e63b6fap-9",
        "-0x1.6524a39053457p-6", "0x1.c68bb8e63b6f8p-9",
        "0x1.4c7de86f858d1p-4", "-0x1.3fdd9513cb02cp-6",
        "-0x1.6524a39053456p-6", "-0x1.3fdd9513cb02cp-6",
        "0x1.f6a557fa88292p-4"),
      se = c("0x1.278471e5c1667p-3", "0x1.23bfeea450036p-2",
        "0x1.66b75bc34b1afp-2"),
      dev = "0x1.cf3461c1a8b78p+4",
      iters = 2L),
  "poisson_cpp maxiters 2" =
    list(
      coefficients = c("0x1.20790d3b64758p+0", "0x1.5c4650a22eb9bp-3",
        "0x1.204cc4ae78b1dp-5"),
      vcov = c("0x1.552283052b563p-6", "0x1.c68bb8e63b6fap-9",
        "-0x1.6524a39053457p-6", "0x1.c68bb8e63b6f8p-9",
        "0x1.4c7de86f858d1p-4", "-0x1.3fdd9513cb02cp-6",
        "-0x1.6524a39053456p-6", "-0x1.3fdd9513cb02cp-6",
        "0x1.f6a557fa88292p-4"),
      se = c("0x1.278471e5c1667p-3", "0x1.23bfeea450036p-2",
        "0x1.66b75bc34b1afp-2"),
      dev = "0x1.cf3461c1a8b78p+4",
      iters = 2L),
  "poisson_cpp maxiters 25" =
    list(
      coefficients = c("0x1.1fa922a0e549ap+0", "0x1.5c7ec991cac8dp-3",
        "0x1.14874cb0d1283p-5"),
      vcov = c("0x1.5a1acf2b19991p-6", "0x1.a248b8bba50c5p-11",
        "-0x1.6d742cab8ee14p-6", "0x1.a248b8bba50d4p-11",
        "0x1.4ebaf8e15373bp-4", "-0x1.541d6dfe23859p-6",
        "-0x1.6d742cab8ee16p-6", "-0x1.541d6dfe23859p-6",
        "0x1.f5bab2a7dc848p-4"),
      se = c("0x1.29a988932d006p-3", "0x1.24baeea20eb16p-2",
        "0x1.66639790e7f09p-2"),
      dev = "0x1.cf31731826182p+4",
      iters = 4L),
  "poisson_cpp 5000 x 4 maxiters 0" =
    "md5 f77e756f14155b3b87eeba7ef5e00445",
  "poisson_cpp 2600 x 70 maxiters 0" =
    "md5 043b883a151cf72db255b37c273e05b9",
  "poisson_cpp 5000 x 4 maxiters 50" =
    "md5 5c5f81948fb0cbe84b56c209e567614b",
  "poisson_cpp 2600 x 70 maxiters 50" =
    "md5 9dd5525d35ef9740b18a7a1738c56956",
  "poiss_new maxiters 0 serial" =
    c("0x1.2212bdb133f8bp+0", "0x1.1e9cedea52e4bp+0",
        "0x1.67bdbb5d7c40cp-3", "0x1.37aca988153cap-4",
        "0x1.cf5a4a128fce9p+4", "0x1.d4e265c8ca067p+4"),
  "poiss_new maxiters 1 serial" =
    c("0x1.2212bdb133f8bp+0", "0x1.1e9cedea52e4bp+0",
        "0x1.67bdbb5d7c40cp-3", "0x1.37aca988153cap-4",
        "0x1.cf5a4a128fce9p+4", "0x1.d4e265c8ca067p+4"),
  "poiss_new maxiters 2 serial" =
    c("0x1.21372faa3ed22p+0", "0x1.1e80ade8636b6p+0",
        "0x1.6832fa0a3b406p-3", "0x1.3803dc4e09618p-4",
        "0x1.cf57937cfa44p+4", "0x1.d4e25b0ae6ccdp+4"),
  "poiss_new maxiters 25 serial" =
    c("0x1.2136d136c9f6ep+0", "0x1.1e80ac5789226p+0",
        "0x1.68335ed1fc4d2p-3", "0x1.3803e59dab46bp-4",
        "0x1.cf57937cfa44p+4", "0x1.d4e25b0ae6ccdp+4"),
  "poiss_new 1001 x 5 maxiters 0 serial" =
    "md5 3d14d9b366ee87eedb30d2248e8dc797",
  "poiss_new 1001 x 5 maxiters 50 serial" =
    "md5 31b0ea73cf5f378ddd17afbbe32fd968",
  "poiss_new maxiters 0 threaded" =
    c("0x1.2212bdb133f8bp+0", "0x1.1e9cedea52e4bp+0",
        "0x1.67bdbb5d7c40cp-3", "0x1.37aca988153cap-4",
        "0x1.cf5a4a128fce9p+4", "0x1.d4e265c8ca067p+4"),
  "poiss_new maxiters 1 threaded" =
    c("0x1.2212bdb133f8bp+0", "0x1.1e9cedea52e4bp+0",
        "0x1.67bdbb5d7c40cp-3", "0x1.37aca988153cap-4",
        "0x1.cf5a4a128fce9p+4", "0x1.d4e265c8ca067p+4"),
  "poiss_new maxiters 2 threaded" =
    c("0x1.21372faa3ed22p+0", "0x1.1e80ade8636b6p+0",
        "0x1.6832fa0a3b406p-3", "0x1.3803dc4e09618p-4",
        "0x1.cf57937cfa44p+4", "0x1.d4e25b0ae6ccdp+4"),
  "poiss_new maxiters 25 threaded" =
    c("0x1.2136d136c9f6ep+0", "0x1.1e80ac5789226p+0",
        "0x1.68335ed1fc4d2p-3", "0x1.3803e59dab46bp-4",
        "0x1.cf57937cfa44p+4", "0x1.d4e25b0ae6ccdp+4"),
  "poiss_new 1001 x 5 maxiters 0 threaded" =
    "md5 3d14d9b366ee87eedb30d2248e8dc797",
  "poiss_new 1001 x 5 maxiters 50 threaded" =
    "md5 31b0ea73cf5f378ddd17afbbe32fd968",
  "gamma_cpp maxiters 0" =
    list(
      coefficients = c("0x1.32454f31aa5bbp-1", "0x1.f23ae6719f2acp-5",
        "0x1.c4ca17f2769cp-5"),
      deviance = "0x1.536adcfe11c86p+0",
      phi = "0x1.65b8640c55036p-4",
      vcov = c("0x1.720e779f9f752p-8", "0x1.ed15235e6b3a2p-11",
        "-0x1.836c09810b1b6p-8", "0x1.ed15235e6b3a2p-11",
        "0x1.68ae46e89f071p-6", "-0x1.5afbe97b54fp-8",
        "-0x1.836c09810b1b6p-8", "-0x1.5afbe97b54fp-8",
        "0x1.10a15c057998p-5"),
      se = c("0x1.33ca265b568afp-4", "0x1.2fdd952bd1b89p-3",
        "0x1.759cf1871a4e5p-3"),
      iterations = 1L),
  "gamma_cpp maxiters 1" =
    list(
      coefficients = c("0x1.4738e29db9481p-1", "0x1.ad2b9c4dfd2c8p-5",
        "0x1.5d6409b5285cp-6"),
      deviance = "0x1.4ccf013ab2298p+0",
      phi = "0x1.43e32d1bf6ff1p-4",
      vcov = c("0x1.4f0e90880d00bp-8", "0x1.be727f4519f46p-11",
        "-0x1.5ec7ad24021b7p-8", "0x1.be727f4519f46p-11",
        "0x1.469161d61a18cp-6", "-0x1.3a2aa569840adp-8",
        "-0x1.5ec7ad24021b7p-8", "-0x1.3a2aa569840adp-8",
        "0x1.edb0baca61c7dp-6"),
      se = c("0x1.24df799f18919p-4", "0x1.212397ddfece2p-3",
        "0x1.63819ce7cc148p-3"),
      iterations = 2L),
  "gamma_cpp maxiters 2" =
    list(
      coefficients = c("0x1.464c8a7256395p-1", "0x1.96f01b01538p-5",
        "0x1.c50bb8b4f406p-6"),
      deviance = "0x1.4cc7e70769dc8p+0",
      phi = "0x1.449b81a563dd8p-4",
      vcov = c("0x1.4fcd4065f46b9p-8", "0x1.bf709412c364ep-11",
        "-0x1.5f8f4fc599861p-8", "0x1.bf709412c364ep-11",
        "0x1.474b3ce7cc8eap-6", "-0x1.3add71ae6392dp-8",
        "-0x1.5f8f4fc599861p-8", "-0x1.3add71ae6392dp-8",
        "0x1.eec9b2a453547p-6"),
      se = c("0x1.2532c4bb3399p-4", "0x1.2175d31f820e8p-3",
        "0x1.63e6b824640d2p-3"),
      iterations = 3L),
  "gamma_cpp maxiters 25" =
    list(
      coefficients = c("0x1.466206fc2c392p-1", "0x1.975f5198b3104p-5",
        "0x1.b5a7f588283ap-6"),
      deviance = "0x1.4cc7b9d76a477p+0",
      phi = "0x1.4489ec1eaf7cap-4",
      vcov = c("0x1.4fbb0fa23e515p-8", "0x1.bf58572861eccp-11",
        "-0x1.5f7c447b285e9p-8", "0x1.bf58572861eccp-11",
        "0x1.4739821fe8d0dp-6", "-0x1.3acc634257df8p-8",
        "-0x1.5f7c447b285e9p-8", "-0x1.3acc634257df8p-8",
        "0x1.eeaee51f1c5f3p-6"),
      se = c("0x1.252ad3a52ece5p-4", "0x1.216dfbf518db5p-3",
        "0x1.63dd144377ceep-3"),
      iterations = 5L),
  "gamma_cpp 5000 x 4 maxiters 0" =
    "md5 73a1bbc007a9088a6414cb0750512cf2",
  "gamma_cpp 5000 x 4 maxiters 50" =
    "md5 4f4c06658840ec99d274a47a5e091b90",
  "gammas_new maxiters 0 serial" =
    c("0x1.374c2f3fd4ba6p-1", "0x1.30f0bf3ca7399p-1",
        "0x1.1d21e3ac19049p-4", "0x1.1e4ef713db66p-4",
        "0x1.535eda034f5cbp+0", "0x1.55e8e5d13261cp+0",
        "0x1.4ce6f6597a74ap-4", "0x1.50bf7c4bdff87p-4"),
  "gammas_new maxiters 1 serial" =
    c("0x1.4928c175e660ep-1", "0x1.46b8aaf07191ep-1",
        "0x1.bfc0c811db936p-5", "0x1.cf3fb164168p-6",
        "0x1.4d5765cdd8e8ep+0", "0x1.4f1814b53b8a7p+0",
        "0x1.3021a185a9a38p-4", "0x1.2ff03852dbeb8p-4"),
  "gammas_new maxiters 2 serial" =
    c("0x1.48d785731609fp-1", "0x1.45ab0e55c0bb9p-1",
        "0x1.b6cbc56a69555p-5", "0x1.262d264f3fb4p-5",
        "0x1.4d568fa9c2796p+0", "0x1.4f0e94bddbbfep+0",
        "0x1.306ff11ef6d1ep-4", "0x1.30f2536919a25p-4"),
  "gammas_new maxiters 25 serial" =
    c("0x1.48d77a1fad311p-1", "0x1.45c18ebe81539p-1",
        "0x1.b5bc1d4daded6p-5", "0x1.1e145b8c4b85p-5",
        "0x1.4d568e9a05c01p+0", "0x1.4f0e61b017ab6p+0",
        "0x1.306deada70898p-4", "0x1.30ddc9ca7402cp-4"),
  "gammas_new 1001 x 5 maxiters 0 serial" =
    "md5 33292e56adfa1ee4826d411bc8df5ba2",
  "gammas_new 1001 x 5 maxiters 50 serial" =
    "md5 eb8d22ecca8e47b655238c0b51137dfe",
  "gammas_new maxiters 0 threaded" =
    c("0x1.374c2f3fd4ba6p-1", "0x1.30f0bf3ca7399p-1",
        "0x1.1d21e3ac1904bp-4", "0x1.1e4ef713db66p-4",
        "0x1.535eda034f5c9p+0", "0x1.55e8e5d13261ep+0",
        "0x1.4ce6f6597a74ap-4", "0x1.50bf7c4bdff87p-4"),
  "gammas_new maxiters 1 threaded" =
    c("0x1.4928c175e660ep-1", "0x1.46b8aaf07191ep-1",
        "0x1.bfc0c811db936p-5", "0x1.cf3fb164168p-6",
        "0x1.4d5765cdd8e93p+0", "0x1.4f1814b53b8a8p+0",
        "0x1.3021a185a9a38p-4", "0x1.2ff03852dbeb8p-4"),
  "gammas_new maxiters 2 threaded" =
    c("0x1.48d785731609fp-1", "0x1.45ab0e55c0bb9p-1",
        "0x1.b6cbc56a69555p-5", "0x1.262d264f3fb4p-5",
        "0x1.4d568fa9c2798p+0", "0x1.4f0e94bddbbf6p+0",
        "0x1.306ff11ef6d1ep-4", "0x1.30f2536919a25p-4"),
  "gammas_new maxiters 25 threaded" =
    c("0x1.48d77a1fad311p-1", "0x1.45c18ebe81539p-1",
        "0x1.b5bc1d4daded6p-5", "0x1.1e145b8c4b85p-5",
        "0x1.4d568e9a05bfep+0", "0x1.4f0e61b017ab8p+0",
        "0x1.306deada70898p-4", "0x1.30ddc9ca7402cp-4"),
  "gammas_new 1001 x 5 maxiters 0 threaded" =
    "md5 2550501471e3ae912ef34fd4e6bffb3e",
  "gammas_new 1001 x 5 maxiters 50 threaded" =
    "md5 95c8f6c53db5f71c23f6c634e589b5a4"
)

test_that("every routine returns its golden values, bit for bit", {
  cases <- golden_cases()
  for (id in names(cases)) {
    expect_identical(golden_run(cases[[id]]), golden[[id]], label = id)
  }
})

test_that("the golden table holds every case, so a new routine needs its values", {
  expect_identical(names(golden), names(golden_cases()))
  covered <- vapply(golden_cases(), `[[`, "", "routine")
  expect_setequal(unique(covered), names(velto_routines()))
})
