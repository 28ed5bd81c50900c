// The floor of start-up: a C++ program that does nothing, linked statically. Also the trivial
// child that the launch benchmarks start.
int main() { return 0; }
