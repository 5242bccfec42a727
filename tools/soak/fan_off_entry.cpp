// The fan step's entry point under a name the soak can look up in the module.
int FAN_OFF_Main(void);

extern "C" int hatmon_soak_fan_off_main(void)
{
    return FAN_OFF_Main();
}
