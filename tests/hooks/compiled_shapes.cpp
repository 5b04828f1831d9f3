// Functions as the compiler makes them for the hooks' tests, in a file of their own so that
// the tests cannot inline them: shorter than the patch, with the unwind table and the padding
// up to the next function that MinGW GCC -O2 writes, and a tail call to the function before it
// (jmp rel8).
extern "C" {

__attribute__((noinline)) int tw_shape_zero(int, int) { return 0; }
__attribute__((noinline)) int tw_shape_add(int a, int b) { return a + b; }
__attribute__((noinline)) int tw_shape_plus_one(int a, int) { return a + 1; }
__attribute__((noinline)) int tw_shape_thunk(int a, int b) { return tw_shape_plus_one(a, b); }
__attribute__((noinline)) long long tw_shape_negate(long long a, long long) { return -a; }

} // extern "C"
