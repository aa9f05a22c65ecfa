#include <cstdio>
int main() { std::puts("oxsim"); return 0; }
