// The service's entry point under a name the soak can look up in the module.
int SERVICE_Main(int argc, char **argv);

extern "C" int hatmon_soak_service_main(void)
{
    char name[] = "hatmon";
    char *argv[] = {name, nullptr};
    return SERVICE_Main(1, argv);
}
