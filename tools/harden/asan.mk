# Makevars for the sanitizer build (R_MAKEVARS_USER): AddressSanitizer and
# UndefinedBehaviorSanitizer, plus float-to-int overflow, which -fsanitize=
# undefined leaves out in gcc.
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow
LDFLAGS = -fsanitize=address,undefined,float-cast-overflow
