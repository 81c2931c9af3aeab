#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "usage: pellorix-logread --key PRIVATE.pem FILE...\n");
    return 2;
}
