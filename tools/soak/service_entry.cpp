// The service's entry point under a name the soak can look up in the module.
int SERVICE_Main(void);

extern "C" int hatmon_soak_service_main(void)
{
    return SERVICE_Main();
}
