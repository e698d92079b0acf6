int main() { return 2; }  // placeholder until the driver lands
