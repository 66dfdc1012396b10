import java.io.IOException;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Properties;
import javax.xml.namespace.QName;
import org.apache.axis.AxisFault;
import org.apache.axis.Constants;
import org.w3c.dom.Element;

/**
 * The inventory service as the interoperability tests deploy it under Axis
 * (service "Plovik", provider java:RPC). It sits in the default package, so
 * that Axis gives it the namespace "http://DefaultNamespace".
 *
 * Its state lives in the directory named by the system property
 * "plovik.dir", which the test rewrites between runs of the agent:
 *   answers.properties  (read at every call, UTF-8) per operation name:
 *                       "op" = the text, "op.kind" = value | absent | fault | exception
 *                       (value: answer the text; absent: answer null;
 *                       fault: throw an AxisFault with the code Server and the text as
 *                       its reason; exception: throw a java.lang.Exception with the text)
 *   calls.log           one line per call: the Java method, a tab, its argument
 *   inventory-N.bin     every received inventory, each character written as one
 *                       ISO-8859-1 byte (a character above U+00FF is written as '?')
 */
public class PlovikService {
    private static int received = 0;

    private static Path dir() {
        return Paths.get(System.getProperty("plovik.dir"));
    }

    private static synchronized void log(String method, String argument) throws IOException {
        String line = method + "\t" + argument + "\n";
        Files.write(dir().resolve("calls.log"), line.getBytes(StandardCharsets.UTF_8),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }

    private static String describe(String text) {
        return text == null ? "null" : "length " + text.length();
    }

    private static String answer(String operation) throws Exception {
        Properties answers = new Properties();
        try (Reader in = Files.newBufferedReader(dir().resolve("answers.properties"), StandardCharsets.UTF_8)) {
            answers.load(in);
        }
        String text = answers.getProperty(operation);
        String kind = answers.getProperty(operation + ".kind", "value");
        if (text == null && !kind.equals("absent")) {
            throw new Exception("no answer set for " + operation);
        }
        switch (kind) {
            case "value":
                return text;
            case "absent":
                return null;
            case "fault":
                throw new AxisFault(new QName(Constants.URI_SOAP11_ENV, "Server"), text, null, new Element[0]);
            case "exception":
                throw new Exception(text);
            default:
                throw new Exception("unknown answer kind " + kind + " for " + operation);
        }
    }

    public boolean verifyId(String inep) throws Exception {
        log("verifyId(String)", describe(inep));
        return Boolean.parseBoolean(answer("verifyId"));
    }

    public String getAgentVersion(int OperatingSystem) throws Exception {
        log("getAgentVersion(int)", Integer.toString(OperatingSystem));
        return answer("getAgentVersion");
    }

    public String getAgentVersion() throws Exception {
        log("getAgentVersion()", "");
        return answer("getAgentVersion");
    }

    public String setInventory(String inventory) throws Exception {
        synchronized (PlovikService.class) {
            log("setInventory(String)", describe(inventory));
            if (inventory != null) {
                received++;
                Files.write(dir().resolve("inventory-" + received + ".bin"),
                            inventory.getBytes(StandardCharsets.ISO_8859_1));
            }
        }
        return answer("setInventory");
    }

    public String getUpdateLink(int OperatingSystem) throws Exception {
        log("getUpdateLink(int)", Integer.toString(OperatingSystem));
        return answer("getUpdateLink");
    }

    public String getUpdateLink() throws Exception {
        log("getUpdateLink()", "");
        return answer("getUpdateLink");
    }

    public String validateINEP(String inep) throws Exception {
        log("validateINEP(String)", describe(inep));
        return answer("validateINEP");
    }
}
